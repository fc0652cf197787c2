#include "library/stretches.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "atoms/convert.h"
#include "atoms/walker.h"
#include "common/bytes.h"
#include "common/fourcc.h"
#include "library/reasons.h"

namespace varnok {
namespace {

using platform::Error;

constexpr FourCC kMediaData = fourCC("mdat");

bool hasBrand(const std::uint8_t* first12, const char (&typeAndBrand)[9]) {
  return std::memcmp(first12 + 4, typeAndBrand, 8) == 0;
}

// A header at the top level as a check and a patch read it: beside the sizes of 8 bytes to
// `room` that the walk takes, a 64-bit size (size field 1) and the size 0 of an atom that runs
// to the end of the file (`room`). A media atom whose size runs past the end is taken to the
// end, as what a file not downloaded whole holds of it, and said to be `cut`.
struct TopHeader {
  std::uint64_t size = 0;
  FourCC type = 0;
  std::uint8_t length = 8;  // of the header: 16 with a 64-bit size
  bool recognised = false;
  bool cut = false;
};

// `bytes` holds `available` bytes of the header (up to 16).
TopHeader readTopHeader(const std::uint8_t* bytes, std::uint64_t available, std::uint64_t room) {
  TopHeader header;
  if (available < 8) return header;
  const std::uint32_t size = readBE32(std::span<const std::uint8_t, 4>(bytes, 4));
  header.type = readBE32(std::span<const std::uint8_t, 4>(bytes + 4, 4));
  if (!isAtomType(header.type)) return header;
  if (size == 1) {
    if (available < 16) return header;
    header.length = 16;
    header.size = readBE64(std::span<const std::uint8_t, 8>(bytes + 8, 8));
    if (header.size < 16) return header;
  } else if (size == 0) {
    header.size = room;
  } else {
    header.size = size;
    if (header.size < 8) return header;
  }
  if (header.size > room) {
    if (header.type != kMediaData) return header;
    header.cut = true;
    header.size = room;
  }
  header.recognised = true;
  return header;
}

// One file's reading while its plan is made: what is held, and what more may be.
struct Reading {
  FilePlan& plan;
  std::uint64_t heldBytes = 0;
};

// The first byte at or after `from` that the plan does not hold.
std::uint64_t firstNotHeld(const FilePlan& plan, std::uint64_t from) {
  for (const HeldBytes& held : plan.held) {
    if (from >= held.offset && from < held.offset + held.length) {
      from = held.offset + held.length;
    }
  }
  return from;
}

// Copies the held bytes at [from, from + count) into `to`: they must all be held.
void copyHeld(const FilePlan& plan, std::uint64_t from, std::uint32_t count, std::uint8_t* to) {
  for (const HeldBytes& held : plan.held) {
    const std::uint64_t end = held.offset + held.length;
    if (count == 0) return;
    if (from < held.offset || from >= end) continue;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, end - from));
    std::memcpy(to, held.data() + (from - held.offset), n);
    from += n;
    to += n;
    count -= n;
  }
}

// Makes the plan hold the bytes [from, to) of the file, `to` at most its size, in at most one
// read, which goes on past `to` where that is cheap: the whole rest of the file when it fits
// in what the plan may hold (a movie atom after the media data, a small file), else a few
// kilobytes past `to` for the header that follows, and for a `header` (the plan needs those
// bytes itself: 16 at most) at least kFirstRead bytes. A read that the plan may not hold is
// left to the job (`deferred`), but for a header. False with `reason` set on a
// read error or a file that ends early.
bool hold(Reading& reading, std::uint64_t from, std::uint64_t to, bool header, bool& deferred,
          std::string& reason) {
  // Room before the bytes for the metadata image found so far, when it is small (the `ftyp`
  // and the `mdat` header before a movie atom at the end).
  constexpr std::uint64_t kMostFront = 4096;
  constexpr std::uint64_t kLookAhead = 4096;
  FilePlan& plan = reading.plan;
  deferred = false;
  const std::uint64_t size = plan.status.size;
  const std::uint64_t at = firstNotHeld(plan, from);
  if (at >= to) return true;
  const std::uint64_t room = kPlanHolds > reading.heldBytes ? kPlanHolds - reading.heldBytes : 0;
  // A header's read takes kFirstRead bytes (the first read, or what follows the media data);
  // the rest of an atom, its bytes and the next header's.
  std::uint64_t end =
      std::min(size, header ? std::max(to + kLookAhead, at + kFirstRead) : to + kLookAhead);
  if (size - at <= room) end = size;
  if (end - at > room) end = to;
  if (end - at > room && !header) {
    deferred = true;
    return true;
  }
  // The read never covers bytes held already: the next held stretch ends it.
  for (const HeldBytes& held : plan.held) {
    if (held.offset > at) end = std::min(end, std::max(held.offset, to));
  }
  HeldBytes bytes;
  bytes.offset = at;
  bytes.length = static_cast<std::uint32_t>(end - at);
  const std::uint64_t before = metadataBytes(plan);
  if (at != 0 && before <= kMostFront) bytes.front = static_cast<std::uint32_t>(before);
  bytes.storage = takeKeptBlock(std::size_t{bytes.front} + bytes.length);
  if (bytes.storage == nullptr) {
    reason = "out of memory";
    return false;
  }
  if (!readWhole(plan, at, bytes.data(), bytes.length, reason)) return false;
  reading.heldBytes += std::uint64_t{bytes.front} + bytes.length;
  const auto place = std::find_if(plan.held.begin(), plan.held.end(),
                                  [&](const HeldBytes& h) { return h.offset > at; });
  plan.held.insert(place, std::move(bytes));
  return true;
}

// The bytes of the metadata image that come from the file, as file offset, image offset and
// length: a stretch's bytes, but for an image header that is not the file's.
struct Piece {
  std::uint64_t offset = 0;
  std::uint32_t at = 0;
  std::uint32_t length = 0;
};

// Fills [piece.at, + piece.length) of `image` from what is held and, for each part not held,
// one read.
bool fill(const FilePlan& plan, const Piece& piece, std::uint8_t* image, std::string& reason) {
  std::uint64_t from = piece.offset;
  const std::uint64_t end = piece.offset + piece.length;
  while (from < end) {
    const std::uint64_t notHeld = std::min(firstNotHeld(plan, from), end);
    if (notHeld > from) {
      copyHeld(plan, from, static_cast<std::uint32_t>(notHeld - from),
               image + piece.at + (from - piece.offset));
      from = notHeld;
      continue;
    }
    std::uint64_t heldNext = end;
    for (const HeldBytes& held : plan.held) {
      if (held.offset > from) heldNext = std::min(heldNext, held.offset);
    }
    if (!readWhole(plan, from, image + piece.at + (from - piece.offset),
                   static_cast<std::uint32_t>(heldNext - from), reason)) {
      return false;
    }
    from = heldNext;
  }
  return true;
}

// Copies the image bytes of `stretch` into `to` when the plan holds all of them.
bool copyStretch(const FilePlan& plan, const TopLevelStretch& stretch, std::uint8_t* to) {
  std::uint64_t from = stretch.offset;
  std::uint32_t length = stretch.length;
  if (stretch.fileHeader != 0) {
    std::memcpy(to, stretch.header, 8);
    if (stretch.mediaHeader) return true;
    from += stretch.fileHeader;
    length -= 8;
    to += 8;
  }
  if (firstNotHeld(plan, from) < from + length) return false;
  copyHeld(plan, from, length, to);
  return true;
}

}  // namespace

std::uint64_t metadataBytes(const FilePlan& plan) {
  std::uint64_t total = 0;
  for (const TopLevelStretch& stretch : plan.stretches) total += stretch.length;
  return total;
}

// Finds the stretches of the top level, as a check and a patch read them, holding what it
// reads. Every top-level atom but `mdat` is taken whole; of an `mdat` only its header. Bytes
// that end the top level without being an atom are taken as they are: the conversion judges
// them as one run, and so does the check. False with `reason` set when a read fails.
bool findStretches(FilePlan& plan, std::string& reason) {
  const std::uint64_t size = plan.status.size;
  Reading reading{plan};
  bool deferred = false;
  const std::uint64_t firstLength = std::min<std::uint64_t>(size, 12);
  if (!hold(reading, 0, firstLength, true, deferred, reason)) return false;
  std::uint8_t first[12] = {};
  copyHeld(plan, 0, static_cast<std::uint32_t>(firstLength), first);
  // Only the major brand decides whether the file is walked at all: another file's bytes
  // need not be read to be refused as the conversion refuses them.
  if (firstLength < 12 || !hasBrand(first, "ftypM4A ")) {
    plan.stretches.push_back({0, static_cast<std::uint32_t>(firstLength), 0, false, {}});
    return true;
  }
  std::uint64_t pos = 0;
  while (pos < size) {
    const std::uint64_t rest = size - pos;
    TopLevelStretch stretch;
    stretch.offset = pos;
    const std::uint64_t available = std::min<std::uint64_t>(rest, 16);
    if (!hold(reading, pos, pos + available, true, deferred, reason)) return false;
    std::uint8_t bytes[16] = {};
    copyHeld(plan, pos, static_cast<std::uint32_t>(available), bytes);
    const TopHeader header = readTopHeader(bytes, available, rest);
    // What is no atom is one run, whatever its length; past the limit it is only measured as
    // too long.
    std::uint64_t length = header.recognised ? header.size : rest;
    if (header.recognised && header.type == kMediaData) {
      plan.truncated = plan.truncated || header.cut;
      stretch.mediaHeader = true;
      stretch.fileHeader = header.length;
      stretch.length = 8;
      writeBE32(std::span<std::uint8_t, 4>(stretch.header, 4), 8);
      std::memcpy(stretch.header + 4, bytes + 4, 4);
      plan.stretches.push_back(stretch);
      pos += header.size;
      continue;
    }
    if (header.recognised &&
        (header.length == 16 || readBE32(std::span<const std::uint8_t, 4>(bytes, 4)) == 0)) {
      // The image's header says the size in 32 bits: the atom without its wide header, and
      // 8 bytes of its own.
      stretch.fileHeader = header.length;
      length = header.size - header.length + 8;
      if (length <= kMaxInputSize) {
        writeBE32(std::span<std::uint8_t, 4>(stretch.header, 4),
                  static_cast<std::uint32_t>(length));
      }
      std::memcpy(stretch.header + 4, bytes + 4, 4);
    }
    stretch.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kMaxInputSize + 1));
    plan.stretches.push_back(stretch);
    const std::uint64_t end = pos + (header.recognised ? header.size : rest);
    // The stretch's bytes, if the plan may hold them: else the job reads them.
    if (length <= kMaxInputSize && !hold(reading, pos, end, false, deferred, reason)) return false;
    if (!header.recognised) break;
    pos = end;
  }
  return true;
}

// Puts the metadata image together in the last bytes held, when the stretches from there on
// follow one another in the file within them (an `mdat` header only as the last) and those
// before fit in the room in front: a movie atom before the media data (no stretch before,
// the `mdat` header written over the file's), or a movie atom at the end (the `ftyp` and the
// `mdat` header before it, copied into the room).
void placeImage(FilePlan& plan) {
  if (plan.held.empty() || plan.stretches.empty()) return;
  const HeldBytes& last = plan.held.back();
  const std::uint64_t lastEnd = last.offset + last.length;
  std::size_t k = 0;
  std::uint64_t prefix = 0;
  while (k < plan.stretches.size() && plan.stretches[k].offset < last.offset) {
    prefix += plan.stretches[k++].length;
  }
  if (k == plan.stretches.size()) return;
  // The stretches from there on begin where the bytes do, and those before come from other
  // bytes held: the room in front is the only place written.
  if (plan.stretches[k].offset != last.offset || prefix > last.front) return;
  std::uint64_t expected = plan.stretches[k].offset;
  for (std::size_t i = k; i < plan.stretches.size(); ++i) {
    const TopLevelStretch& stretch = plan.stretches[i];
    if (stretch.offset != expected) return;
    if (stretch.mediaHeader) {
      if (i + 1 != plan.stretches.size() || stretch.offset + 8 > lastEnd) return;
    } else if (stretch.fileHeader != 0 || stretch.offset + stretch.length > lastEnd) {
      return;
    }
    expected += stretch.length;
  }
  std::uint8_t* image = last.data() - prefix;
  std::uint8_t* at = image;
  for (std::size_t i = 0; i < k; ++i) {
    if (!copyStretch(plan, plan.stretches[i], at)) return;
    at += plan.stretches[i].length;
  }
  const TopLevelStretch& end = plan.stretches.back();
  if (end.mediaHeader) std::memcpy(last.data() + (end.offset - last.offset), end.header, 8);
  plan.image = image;
}

bool mediaDataCut(Bytes file) {
  std::uint64_t pos = 0;
  while (file.size() - pos >= 8) {
    const std::uint64_t rest = file.size() - pos;
    const TopHeader header =
        readTopHeader(file.data() + pos, std::min<std::uint64_t>(rest, 16), rest);
    if (!header.recognised) return false;
    if (header.cut) return true;
    pos += header.size;
  }
  return false;
}

bool readMetadata(const FilePlan& plan, std::uint8_t* image, std::string& reason) {
  // The pieces in file order, those that follow one another in both the file and the image
  // joined, so that each part not held is one read.
  std::vector<Piece> pieces;
  std::uint32_t at = 0;
  for (const TopLevelStretch& stretch : plan.stretches) {
    Piece piece{stretch.offset, at, stretch.length};
    if (stretch.fileHeader != 0) {
      std::memcpy(image + at, stretch.header, 8);
      piece = {stretch.offset + stretch.fileHeader, at + 8, stretch.length - 8};
    }
    at += stretch.length;
    if (stretch.mediaHeader || piece.length == 0) continue;
    if (!pieces.empty() && pieces.back().offset + pieces.back().length == piece.offset &&
        pieces.back().at + pieces.back().length == piece.at) {
      pieces.back().length += piece.length;
    } else {
      pieces.push_back(piece);
    }
  }
  for (const Piece& piece : pieces) {
    if (!fill(plan, piece, image, reason)) return false;
  }
  return true;
}

bool readWhole(const FilePlan& plan, std::uint64_t offset, std::uint8_t* buffer,
               std::uint32_t count, std::string& reason) {
  const auto done = platform::readAt(plan.input, offset, buffer, count);
  if (!done.ok()) {
    reason = errorString(done.error());
    return false;
  }
  if (*done != count) {
    reason = "the file ended before all of it was read";
    return false;
  }
  return true;
}

std::uint64_t mediaBytes(const FilePlan& plan) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < plan.stretches.size(); ++i) {
    const TopLevelStretch& stretch = plan.stretches[i];
    if (!stretch.mediaHeader) continue;
    const std::uint64_t end =
        i + 1 < plan.stretches.size() ? plan.stretches[i + 1].offset : plan.status.size;
    total += end - stretch.offset - stretch.length;
  }
  return total;
}

std::uint32_t metadataSize(const FilePlan& plan) {
  return static_cast<std::uint32_t>(metadataBytes(plan));
}

}  // namespace varnok
