// The single entry into atom processing, and its contract: the options its caller gives (how
// much to print and where, the mode, a list for the edits) and the report it gives back, with
// the purchase types and refusals the report names. The conversion's own working record is
// atoms/run_state.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/fourcc.h"
#include "common/log.h"
#include "platform/platform.h"

namespace varnok {

// The largest input a conversion takes: 256 MiB.
inline constexpr std::uint64_t kMaxInputSize = 268435456;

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
  fragmented,       // bytes dropped before the end of the fragments (output mode)
  noChunkOffsets,   // no 32-bit chunk offset table
  badChunkOffsets,  // a table or one of its entries cannot be adjusted
  internal,         // a buffer too small, the drop list overfull
  outOfMemory,      // no memory for the list of chunk offset tables
};

struct EditList;  // atoms/edits.h: the changes a patch in place applies

// What the caller asks of a conversion.
struct ConversionOptions {
  LogTarget log;
  // Output mode: the scrub, with its rules and finishing steps; otherwise the listing.
  bool outputMode = false;
  // Whether the conversion may copy a long run of bytes in two halves at once, the far one on
  // a helper thread: a run of one file, not a library run's worker.
  platform::Helper helper = platform::Helper::never;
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

// Checks the file-type atom's major brand, walks the whole `input` into `output` (which is
// as large as the input) and, in output mode, runs the finishing steps: the refusals of
// protected files, of leftover purchase data and of fragmented files whose fragments the
// drops would move, and the chunk offset adjustment. Prints as `options.log` says. The report's
// `bytes` are those emitted into `output`, at most the input's size, or 0 after the refusal's
// message. Reads `input` and never writes it; writes nothing outside `output` and the caller's
// edit list.
ConversionReport convertFile(const ConversionOptions& options, Bytes input, MutableBytes output);

}  // namespace varnok
