// Atom types: the four type bytes read big-endian into one unsigned 32-bit value, so a
// named type compares equal when the value's most significant byte is its first character.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnok {

using FourCC = std::uint32_t;

// `fourCC("stco")` is 0x7374636F. Built from a string literal because the value of a
// multi-character literal varies between compilers.
consteval FourCC fourCC(const char (&name)[5]) {
  return FourCC{static_cast<std::uint8_t>(name[0])} << 24 |
         FourCC{static_cast<std::uint8_t>(name[1])} << 16 |
         FourCC{static_cast<std::uint8_t>(name[2])} << 8 |
         FourCC{static_cast<std::uint8_t>(name[3])};
}

// Type byte `index` (0 to 3) of `type`, in file order.
constexpr int typeChar(FourCC type, int index) {
  return static_cast<int>((type >> (24 - 8 * index)) & 0xFFu);
}

// The most bytes that writeTypeText writes: four bytes of 0xA9, two bytes each.
inline constexpr std::size_t kMaxTypeText = 8;

// Writes the four type bytes of `type` as trace text at `out`, which has room for
// kMaxTypeText bytes, and returns how many it wrote (no terminator). Each byte is the character
// it is, but 0xA9, the copyright sign in Latin-1 that leads item names (0xA9 "nam" is the
// title), is written as that sign in UTF-8 (C2 A9): the raw byte is no character on a UTF-8
// terminal. A recognised
// type holds no other byte above 0x7F.
constexpr std::size_t writeTypeText(FourCC type, char* out) {
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int b = typeChar(type, i);
    if (b == 0xA9) out[n++] = static_cast<char>(0xC2);
    out[n++] = static_cast<char>(b);
  }
  return n;
}

// The type as a terminated text, for a "%s" argument.
struct TypeText {
  char text[kMaxTypeText + 1];
};
constexpr TypeText typeText(FourCC type) {
  TypeText t{};
  t.text[writeTypeText(type, t.text)] = '\0';
  return t;
}

namespace atom {
inline constexpr FourCC ftyp = fourCC("ftyp");
inline constexpr FourCC moov = fourCC("moov");
inline constexpr FourCC stsd = fourCC("stsd");
inline constexpr FourCC mp4a = fourCC("mp4a");
inline constexpr FourCC alac = fourCC("alac");
inline constexpr FourCC meta = fourCC("meta");
inline constexpr FourCC mdat = fourCC("mdat");
inline constexpr FourCC hdlr = fourCC("hdlr");
inline constexpr FourCC mvhd = fourCC("mvhd");
inline constexpr FourCC tkhd = fourCC("tkhd");
inline constexpr FourCC mdhd = fourCC("mdhd");
inline constexpr FourCC stco = fourCC("stco");
inline constexpr FourCC drms = fourCC("drms");
inline constexpr FourCC apID = fourCC("apID");
inline constexpr FourCC pinf = fourCC("pinf");
inline constexpr FourCC purd = fourCC("purd");
inline constexpr FourCC ownr = fourCC("ownr");
inline constexpr FourCC freeform = fourCC("----");
}  // namespace atom

}  // namespace varnok
