// Atom types: the four type bytes read big-endian into one unsigned 32-bit value, so a
// named type compares equal when the value's most significant byte is its first character.
#pragma once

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

// The four type bytes of `type` in file order, for "%c" arguments.
constexpr int typeChar(FourCC type, int index) {
  return static_cast<int>((type >> (24 - 8 * index)) & 0xFFu);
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
