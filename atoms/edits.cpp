#include "atoms/edits.h"

#include <algorithm>
#include <new>

#include "atoms/rules.h"

namespace varnok {

void noteEdit(EditList& list, Edit edit) {
  if (list.failed) return;
  if (list.count == list.capacity) {
    const std::uint32_t capacity = list.capacity == 0 ? 16 : list.capacity * 2;
    auto* grown = new (std::nothrow) Edit[capacity];
    if (grown == nullptr) {
      list.failed = true;
      return;
    }
    std::copy_n(list.edits, list.count, grown);
    delete[] list.edits;
    list.edits = grown;
    list.capacity = capacity;
  }
  list.edits[list.count++] = edit;
}

namespace {

// The new value of byte `k` of what `edit` covers, or -1 for a byte it leaves alone.
int editByte(const Edit& edit, std::uint32_t k, bool withType) {
  switch (edit.kind) {
    case EditKind::freeSpace:
      // A recognised atom has at least its 8 header bytes; the size stays.
      if (k < 4) return -1;
      if (k < 8) return withType ? kFreeType[k - 4] : -1;
      return 0;
    case EditKind::headerTime: {
      std::uint8_t time[4];
      writeBE32(time, kFixedModificationTime);
      return time[k];
    }
    case EditKind::handler:
      return k < sizeof kMetadataHandler ? kMetadataHandler[k] : 0;
  }
  return -1;
}

// Writes the bytes of `edit` numbered [first, end) (counted from its offset) into `out`.
void writeEditBytes(const Edit& edit, std::uint32_t first, std::uint32_t end, std::uint8_t* out,
                    bool withType) {
  for (std::uint32_t k = first; k < end; ++k) {
    const int value = editByte(edit, k, withType);
    if (value >= 0) *out = static_cast<std::uint8_t>(value);
    ++out;
  }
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
  const std::uint64_t end = std::uint64_t{from} + bytes.size();
  const std::uint64_t editEnd = std::uint64_t{edit.offset} + edit.length;
  const std::uint64_t first = std::max<std::uint64_t>(from, edit.offset);
  const std::uint64_t last = std::min(end, editEnd);
  if (first >= last) return;
  writeEditBytes(edit, static_cast<std::uint32_t>(first - edit.offset),
                 static_cast<std::uint32_t>(last - edit.offset), bytes.data() + (first - from),
                 true);
}

bool editChanges(const Edit& edit, Bytes input) {
  const Bytes bytes = input.subspan(edit.offset, edit.length);
  for (std::uint32_t k = 0; k < edit.length; ++k) {
    const int value = editByte(edit, k, true);
    if (value >= 0 && bytes[k] != value) return true;
  }
  return false;
}

}  // namespace varnok
