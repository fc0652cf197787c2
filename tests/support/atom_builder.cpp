/*
 * Builds MP4-style atoms and whole small files as byte vectors. The small builders nest: atom()
 * wraps joined children, computes the size field from them and passes the result to atomSized(),
 * which writes the header. m4a() lays a file out twice, because the chunk offsets it must store
 * depend on where the media data ends up. The readers at the end find atoms by comparing raw
 * bytes, not by walking the atom tree.
 */
#include "tests/support/atom_builder.h"

#include <stdexcept>

namespace build {

Blob be32(std::uint32_t v) {
  // Most significant byte first: 0x01020304 becomes 01 02 03 04, and each cast keeps the low eight
  // bits of the shifted value.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Blob text(const std::string& s) { return Blob(s.begin(), s.end()); }

Blob zeros(std::size_t n) { return Blob(n, 0); }

Blob join(std::initializer_list<Blob> parts) {
  Blob out;
  for (const Blob& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Blob atomSized(const std::string& type, std::uint32_t size, const Blob& content) {
  // Only the type is checked. The size goes in as given, so that a test can make an atom whose
  // header disagrees with its content.
  if (type.size() != 4) throw std::invalid_argument("type must be four bytes");
  return join({be32(size), text(type), content});
}

Blob atom(const std::string& type, const Blob& content) {
  // The size field covers its own four bytes and the type as well: 16 content bytes give a size of
  // 24.
  return atomSized(type, static_cast<std::uint32_t>(content.size() + 8), content);
}

Blob atom(const std::string& type, std::initializer_list<Blob> children) {
  return atom(type, join(children));
}

Blob ftyp(const std::string& brand, std::initializer_list<std::string> compatible) {
  // The four zero bytes after the major brand are the minor version.
  Blob content = join({text(brand), zeros(4)});
  for (const std::string& c : compatible) {
    const Blob b = text(c);
    content.insert(content.end(), b.begin(), b.end());
  }
  return atom("ftyp", content);
}

Blob stco(std::initializer_list<std::uint32_t> entries) {
  // Four zero bytes for version and flags, then the entry count. Two entries make 4 + 4 + 8 = 16
  // content bytes.
  Blob content = join({zeros(4), be32(static_cast<std::uint32_t>(entries.size()))});
  for (std::uint32_t e : entries) {
    const Blob b = be32(e);
    content.insert(content.end(), b.begin(), b.end());
  }
  return atom("stco", content);
}

std::uint32_t readAt(const Blob& b, std::size_t o) {
  // Each byte is widened to 32 bits unsigned before its shift, so a high first byte cannot reach a
  // sign bit. at() throws when fewer than four bytes follow the offset.
  return std::uint32_t{b.at(o)} << 24 | std::uint32_t{b.at(o + 1)} << 16 |
         std::uint32_t{b.at(o + 2)} << 8 | std::uint32_t{b.at(o + 3)};
}

void writeAt(Blob& b, std::size_t o, std::uint32_t v) {
  const Blob bytes = be32(v);
  for (std::size_t i = 0; i < 4; ++i) b.at(o + i) = bytes[i];
}

std::size_t findAtom(const Blob& b, const std::string& type, std::size_t from) {
  // The loop index stands on the type field, four bytes into an atom, so an atom starting exactly
  // at `from` is found. Matching bytes inside some content count too. `type` must be four bytes,
  // as the bound leaves room for just that.
  for (std::size_t i = from + 4; i + 4 <= b.size(); ++i) {
    if (std::equal(type.begin(), type.end(), b.begin() + static_cast<std::ptrdiff_t>(i)))
      return i - 4;
  }
  throw std::out_of_range("atom not found: " + type);
}

Blob exampleFile() {
  // A version-0 movie header: creation time 0xC0000000 first, no run of four printable
  // bytes anywhere in its 100 content bytes.
  Blob mvhd = join({zeros(4), be32(0xC0000000u), be32(0xC0000001u), be32(600), be32(6000),
                    be32(0x00010000u), Blob{0x01, 0x00}, zeros(10), be32(0x00010000u), zeros(12),
                    be32(0x00010000u), zeros(12), be32(0x40000000u), zeros(24), be32(2)});
  const Blob file = join({
      ftyp("M4A ", {"M4A ", "mp42", "isom", std::string(4, '\0')}),
      atom("moov",
           {atom("mvhd", mvhd), atom("trak", {stco({247, 251})}),
            atom("udta",
                 {atom("meta", {zeros(4),
                                atom("ilst", {atom("apID", text("buyer@example.invalid!!"))})})})}),
      atom("mdat", Blob{0x21, 0x11, 0x45, 0x00, 0x14, 0x9A, 0x01, 0xFE, 0x07}),
  });
  // The table entries 247 and 251 are fixed numbers that hold only at this size: the last atom
  // starts at 239 and its content at 247.
  if (file.size() != 256) throw std::logic_error("example file must be 256 bytes");
  return file;
}

}  // namespace build

namespace build {

Blob audio() {
  return {0x00, 0x00, 0x00, 0x01, 0xA1, 0xA2, 0xA3, 0xA4,
          0xB1, 0xB2, 0xB3, 0xB4, 0xC1, 0xC2, 0xC3, 0xC4};
}

namespace {

Blob buildM4a(const Layout& l, std::uint32_t mediaContent) {
  Blob tracks;
  for (int t = 0; t < l.tables; ++t) {
    // Track t's chunks are 2 * t bytes into each of the two 8-byte halves of the audio.
    const auto shift = static_cast<std::uint32_t>(2 * t);
    const Blob track = atom(
        "trak", {atom("mdia", {atom("minf", {atom("stbl", {stco({mediaContent + shift,
                                                                 mediaContent + 8 + shift})})})})});
    tracks.insert(tracks.end(), track.begin(), track.end());
  }
  const Blob moov = atom("moov", {tracks, l.moovExtra});
  const Blob mdat = atom("mdat", audio());
  if (l.mediaFirst) return join({ftyp("M4A "), l.beforeMoov, mdat, moov, l.afterMoov});
  return join({ftyp("M4A "), l.beforeMoov, moov, l.afterMoov, mdat});
}

}  // namespace

Blob m4a(const Layout& layout) {
  // Changing offset values never changes the length of a table, so the draft has the final layout.
  // With the default layout the media atom starts at 28 + 64 = 92, and the second pass stores 100
  // and 108. Blobs placed ahead of the media data must not contain the bytes "mdat", or the search
  // stops there.
  const Blob draft = buildM4a(layout, 0);
  const std::size_t mdat = findAtom(draft, "mdat");
  return buildM4a(layout, static_cast<std::uint32_t>(mdat + 8));
}

std::vector<std::uint32_t> tableEntries(const Blob& file, std::size_t at) {
  std::vector<std::uint32_t> entries;
  // Past the 8-byte header and the version and flags comes the count at 12, with the entries from
  // 16 on.
  const std::uint32_t count = readAt(file, at + 12);
  for (std::uint32_t i = 0; i < count; ++i) entries.push_back(readAt(file, at + 16 + 4 * i));
  return entries;
}

std::vector<std::size_t> findAll(const Blob& file, const std::string& type) {
  std::vector<std::size_t> at;
  for (std::size_t i = 4; i + 4 <= file.size(); ++i) {
    if (std::equal(type.begin(), type.end(), file.begin() + static_cast<std::ptrdiff_t>(i)))
      at.push_back(i - 4);
  }
  return at;
}

}  // namespace build
