// The contract of one conversion and the record it keeps while it runs. The caller gives the
// options (how much to print and where, the mode, a list for the edits), and gets the report
// back; the RunState in between belongs to the conversion alone, which makes a new one for each
// file. Nothing in it is shared with another conversion, so conversions may run at the same
// time on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/fourcc.h"
#include "common/log.h"

namespace varnok {

// Where one chunk offset table stands: its first byte as an offset into the input buffer
// and into the output buffer, and its declared size.
struct SavedTable {
  std::uint32_t inputOffset = 0;
  std::uint32_t outputOffset = 0;
  std::uint32_t size = 0;
};

// The purchase item types, one bit each, for the report fields below.
inline constexpr std::uint32_t kPurchaseApID = 1, kPurchaseOwnr = 2, kPurchasePurd = 4,
                               kPurchasePinf = 8;

// The purchase atoms that a scrub drops, each with its report bit and its name, in the order
// reports name them: the account (apID), the owner's name (ownr), the purchase date (purd)
// and the purchase info in the sample entry (pinf). The one list of them: the rules, the
// search for leftovers and the reports all read it.
struct PurchaseType {
  FourCC type;
  std::uint32_t bit;
  const char* name;
};
inline constexpr PurchaseType kPurchaseTypes[] = {{atom::apID, kPurchaseApID, "apID"},
                                                  {atom::ownr, kPurchaseOwnr, "ownr"},
                                                  {atom::purd, kPurchasePurd, "purd"},
                                                  {atom::pinf, kPurchasePinf, "pinf"}};

// Why a conversion gave 0 bytes: set by the step that prints the refusal's message.
enum class Refusal {
  none,
  protectedBrand,   // major brand "M4P "
  video,            // major brand "M4V "
  notM4A,           // too short for a brand, or another brand
  drm,              // a `drms` atom was met (output mode)
  leftover,         // purchase data left after the scrub
  noChunkOffsets,   // no 32-bit chunk offset table
  badChunkOffsets,  // a table or one of its entries cannot be adjusted
  internal,         // a buffer too small, the drop list overfull
  outOfMemory,      // no memory for the list of chunk offset tables
};

// One change the rules make to the bytes of an atom the walk keeps or drops, at `offset` counted
// from the first byte of the input: see atoms/edits.h for what each kind writes.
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

struct EditList;  // atoms/edits.h

// What the caller asks of a conversion.
struct ConversionOptions {
  LogTarget log;
  // Output mode: the scrub, with its rules and finishing steps; otherwise the listing.
  bool outputMode = false;
  // When set, output mode also notes every change its rules make (a dropped atom, a header
  // time, the metadata handler) in this list of the caller's, for a writer that changes the
  // file itself instead of copying it.
  EditList* edits = nullptr;
};

// What a conversion gives back.
struct ConversionReport {
  // The bytes emitted into the output buffer, at most the input's size; 0 for a refusal.
  std::uint32_t bytes = 0;
  // Why the file was refused, set by the step that printed the refusal's message.
  Refusal refusal = Refusal::none;
  // Output mode: the purchase item types that the scrub dropped, and those a later check
  // found left in what the walk copies without walking.
  std::uint32_t purchaseTypesDropped = 0;
  std::uint32_t purchaseTypesLeft = 0;
  // Output mode, not refused: the emitted bytes differ from the input (an atom dropped, or a
  // header time or the metadata handler given bytes it did not hold).
  bool changed = false;
};

// The rule changes in force while the walk is inside the atoms they change: at most one an
// atom, so at most one a level of the walk.
inline constexpr std::uint32_t kMaxActivePatches = 16;

struct RunState {
  ConversionOptions options;
  ConversionReport report;
  bool drmSeen = false;
  // First byte of the input buffer: every input offset in the trace counts from here.
  const std::uint8_t* inputBase = nullptr;

  // The input is never written. A rule that changes an atom's bytes notes the change here for
  // as long as the walk is inside that atom, and everything the walk reads or copies of those
  // bytes (headers, runs, their previews) sees them changed.
  Edit patches[kMaxActivePatches];
  std::uint32_t patchCount = 0;
  // A patch gave some byte a value the input did not hold.
  bool patchedSomething = false;

  // Chunk offset tables met in output mode, in file order, in an array from
  // new (std::nothrow) that grows by copying into one twice its size; when it cannot grow,
  // `tableListFailed` is set and the conversion refuses the file. convertFile frees it.
  SavedTable* tables = nullptr;
  std::uint32_t tableCount = 0;
  std::uint32_t tableCapacity = 0;
  bool tableListFailed = false;

  // Dropped atoms' input ranges, merged where adjacent, kept as records stacked downwards
  // from the end of `dropStore` (the output buffer); see atoms/chunk_offsets.cpp for why they
  // never meet the emitted bytes.
  std::span<std::uint8_t> dropStore;
  std::uint32_t dropCount = 0;
  bool dropListFailed = false;
};

}  // namespace varnok
