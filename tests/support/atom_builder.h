// Builds atoms and small files in memory for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace build {

using Blob = std::vector<std::uint8_t>;

Blob be32(std::uint32_t value);
Blob text(const std::string& s);
Blob zeros(std::size_t n);
Blob join(std::initializer_list<Blob> parts);
// An atom of `type` (four characters, or four bytes) around `content`, its size filled in.
Blob atom(const std::string& type, const Blob& content);
Blob atom(const std::string& type, std::initializer_list<Blob> children);
// The same with the size field forced to `size`, whatever the content's length.
Blob atomSized(const std::string& type, std::uint32_t size, const Blob& content);
// A `ftyp` atom with the given major brand ("M4A ") and compatible brands.
Blob ftyp(const std::string& brand,
          std::initializer_list<std::string> compatible = {"M4A ", "mp42", "isom"});
// A chunk offset table with these entries.
Blob stco(std::initializer_list<std::uint32_t> entries);

// Reads the 32-bit big-endian value at `offset`.
std::uint32_t readAt(const Blob& b, std::size_t offset);
void writeAt(Blob& b, std::size_t offset, std::uint32_t value);
// The offset of the first occurrence of the four type bytes, minus 4 (the atom's start).
std::size_t findAtom(const Blob& b, const std::string& type, std::size_t from = 0);

// The 256-byte example file: ftyp, moov (mvhd, trak/stco, udta/meta/ilst/apID), mdat.
Blob exampleFile();

}  // namespace build

namespace build {

// A small M4A file laid out as a real one is: ftyp, then the movie atom with one track per
// chunk offset table, and the media data; every table's entries point at the audio chunks.
struct Layout {
  Blob beforeMoov;          // top-level atoms between ftyp and moov
  Blob moovExtra;           // atoms inside moov, after the tracks
  Blob afterMoov;           // top-level atoms after moov
  bool mediaFirst = false;  // the media data before the movie atom (ffmpeg's default)
  int tables = 1;           // at most 3
};

Blob m4a(const Layout& layout);

// The 16 audio bytes that every m4a() file carries in its media data.
Blob audio();

// The entries of the chunk offset table that starts at `at`.
std::vector<std::uint32_t> tableEntries(const Blob& file, std::size_t at);

// Every offset at which the four bytes `type` stand, each minus 4 (an atom's start).
std::vector<std::size_t> findAll(const Blob& file, const std::string& type);

}  // namespace build
