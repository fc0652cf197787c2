/*
 * Collects the edits of a run in a growing array and turns each one into bytes. A single
 * description of an edit (bytes left alone, then fixed bytes, then zeros) serves the whole-image
 * writer, the window writer and the comparison with the input, so the three agree on what an edit
 * means. Changing that description changes all of them together.
 */
#include "atoms/edits.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "atoms/rules.h"

namespace varnok {

void noteEdit(EditList& list, Edit edit) {
  // After one failed growth nothing more is added, so the list holds an unbroken run of the first
  // edits and never has a gap.
  if (list.failed) return;
  if (list.count == list.capacity) {
    const std::uint32_t capacity = list.capacity == 0 ? 16 : list.capacity * 2;
    auto* grown = new (std::nothrow) Edit[capacity];
    if (grown == nullptr) {
      list.failed = true;
      return;
    }
    // The old array is released only after the copy, so a failed allocation leaves the earlier
    // edits and their count intact for the destructor.
    std::copy_n(list.edits, list.count, grown);
    delete[] list.edits;
    list.edits = grown;
    list.capacity = capacity;
  }
  list.edits[list.count++] = edit;
}

namespace {

// What an edit writes, counted from its first byte: nothing over its first `skip` bytes, then
// the `prefixLength` bytes of `prefix`, then zeros to its end.
struct EditShape {
  std::uint32_t skip = 0;
  const std::uint8_t* prefix = nullptr;
  std::uint32_t prefixLength = 0;
};

// Most significant byte first, as the file stores it: C2 81 55 C0.
constexpr std::uint8_t kFixedTimeBytes[4] = {
    static_cast<std::uint8_t>(kFixedModificationTime >> 24),
    static_cast<std::uint8_t>(kFixedModificationTime >> 16),
    static_cast<std::uint8_t>(kFixedModificationTime >> 8),
    static_cast<std::uint8_t>(kFixedModificationTime)};

EditShape shapeOf(const Edit& edit, bool withType) {
  switch (edit.kind) {
    case EditKind::freeSpace:
      // The size stays; the type too when asked.
      return withType ? EditShape{4, kFreeType, 4} : EditShape{8, nullptr, 0};
    case EditKind::headerTime:
      return {0, kFixedTimeBytes, 4};
    case EditKind::handler:
      return {0, kMetadataHandler, sizeof kMetadataHandler};
  }
  // A kind outside the list skips its whole length, so nothing is written.
  return {edit.length, nullptr, 0};
}

// Writes the bytes of `edit` numbered [first, end) (counted from its offset) into `out`.
void writeEditBytes(const Edit& edit, std::uint32_t first, std::uint32_t end, std::uint8_t* out,
                    bool withType) {
  // For a freeSpace edit of 20 bytes and the range [6, 12), the last two letters of the type go to
  // out[0] and out[1], then four zeros follow.
  const EditShape shape = shapeOf(edit, withType);
  const std::uint32_t zerosFrom = shape.skip + shape.prefixLength;
  const std::uint32_t prefixFirst = std::max(first, shape.skip);
  const std::uint32_t prefixEnd = std::min(end, zerosFrom);
  // Without this test an empty overlap would wrap the unsigned length.
  if (prefixFirst < prefixEnd) {
    std::memcpy(out + (prefixFirst - first), shape.prefix + (prefixFirst - shape.skip),
                prefixEnd - prefixFirst);
  }
  const std::uint32_t zeroFirst = std::max(first, zerosFrom);
  if (zeroFirst < end) std::memset(out + (zeroFirst - first), 0, end - zeroFirst);
}

}  // namespace

bool applyEdit(const Edit& edit, MutableBytes image, bool withType) {
  const auto size = static_cast<std::uint32_t>(image.size());
  if (!fitsIn(size, edit.offset, edit.length)) return false;
  if (edit.kind == EditKind::freeSpace && edit.length < 8) return false;
  if (edit.kind == EditKind::headerTime && edit.length != 4) return false;
  writeEditBytes(edit, 0, edit.length, image.data() + edit.offset, withType);
  return true;
}

void applyEditAt(const Edit& edit, std::uint32_t from, MutableBytes bytes) {
  // Summed in 64 bits, since offset plus length could wrap in 32.
  const std::uint64_t end = std::uint64_t{from} + bytes.size();
  const std::uint64_t editEnd = std::uint64_t{edit.offset} + edit.length;
  const std::uint64_t first = std::max<std::uint64_t>(from, edit.offset);
  const std::uint64_t last = std::min(end, editEnd);
  if (first >= last) return;
  // With `from` 1000 and an edit of 30 bytes at 990, edit bytes 10 to 29 land at the start of
  // `bytes`.
  writeEditBytes(edit, static_cast<std::uint32_t>(first - edit.offset),
                 static_cast<std::uint32_t>(last - edit.offset), bytes.data() + (first - from),
                 true);
}

bool editChanges(const Edit& edit, Bytes input) {
  const Bytes bytes = input.subspan(edit.offset, edit.length);
  const EditShape shape = shapeOf(edit, true);
  // A handler edit of 10 bytes ends inside its prefix: 10 bytes are compared and no zeros are
  // looked for.
  const std::uint32_t zerosFrom = std::min(shape.skip + shape.prefixLength, edit.length);
  const std::uint32_t prefixEnd = std::max(shape.skip, zerosFrom);
  if (std::memcmp(bytes.data() + shape.skip, shape.prefix, prefixEnd - shape.skip) != 0) {
    return true;
  }
  return std::any_of(bytes.begin() + zerosFrom, bytes.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace varnok
