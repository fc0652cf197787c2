// The changes a scrub makes to a file, as a list, for a writer that changes the file itself:
// each dropped atom becomes free space of the same size, and the header times and the
// metadata handler take the bytes the rules give them. Nothing moves, so no size and no chunk
// offset changes.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace varnok {

// One change the rules make to the bytes of an atom the walk keeps or drops, at `offset` counted
// from the first byte of the input.
enum class EditKind {
  freeSpace,   // a dropped atom: its type becomes `free`, every byte after its header zero
  headerTime,  // the 4 bytes of a header's modification time
  handler,     // a metadata handler's bytes after its 8-byte header
};
struct Edit {
  EditKind kind = EditKind::freeSpace;
  std::uint32_t offset = 0;  // freeSpace: the atom's first byte; otherwise the first byte changed
  std::uint32_t length = 0;  // freeSpace: the atom's declared size; otherwise the bytes changed
};

// The edits of one conversion, in the order the walk met them, in an array from
// new (std::nothrow) that grows by doubling; `failed` is set (and stays set) when it cannot.
struct EditList {
  Edit* edits = nullptr;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
  bool failed = false;

  EditList() = default;
  EditList(const EditList&) = delete;
  EditList& operator=(const EditList&) = delete;
  ~EditList() { delete[] edits; }
};

// Appends `edit`; sets `list.failed` instead when there is no memory.
void noteEdit(EditList& list, Edit edit);

// The type that a freeSpace edit writes at the atom's bytes 4 to 7.
inline constexpr std::uint8_t kFreeType[4] = {'f', 'r', 'e', 'e'};

// Writes into `image` (a copy of the buffer the conversion walked) the new bytes of `edit`. For
// a freeSpace edit `withType` says whether its type is written too, or only the zeros after its
// header. False, writing nothing, when the edit does not lie inside `image`.
[[nodiscard]] bool applyEdit(const Edit& edit, MutableBytes image, bool withType = true);

// Writes into `bytes`, which holds input bytes [from, from + bytes.size()), the new bytes of
// the part of `edit` that falls among them; the rest of `bytes` stays.
void applyEditAt(const Edit& edit, std::uint32_t from, MutableBytes bytes);

// True when `edit`, applied to `input` (the buffer the conversion walks), would give some byte
// a value it does not hold. `edit` lies inside `input`.
bool editChanges(const Edit& edit, Bytes input);

}  // namespace varnok
