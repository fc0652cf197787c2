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

bool applyEdit(const Edit& edit, MutableBytes image, bool withType) {
  const auto size = static_cast<std::uint32_t>(image.size());
  if (!fitsIn(size, edit.offset, edit.length)) return false;
  const MutableBytes bytes = image.subspan(edit.offset, edit.length);
  switch (edit.kind) {
    case EditKind::freeSpace:
      // A recognised atom has at least its 8 header bytes; the size stays.
      if (bytes.size() < 8) return false;
      if (withType) std::copy_n(kFreeType, 4, bytes.begin() + 4);
      std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
      return true;
    case EditKind::headerTime:
      if (bytes.size() != 4) return false;
      writeBE32(bytes.first<4>(), kFixedModificationTime);
      return true;
    case EditKind::handler: {
      const std::size_t patterned = std::min(bytes.size(), sizeof kMetadataHandler);
      std::copy_n(kMetadataHandler, patterned, bytes.begin());
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(patterned), bytes.end(),
                std::uint8_t{0});
      return true;
    }
  }
  return false;
}

}  // namespace varnok
