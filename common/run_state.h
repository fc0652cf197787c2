// The record of one conversion. Whoever starts a conversion owns one RunState and passes it
// down: the driver keeps one for its run, a library run one per file. The owner sets the
// first fields, the walk and its rules note what they meet, and the conversion's finishing
// steps read those notes and fill in the report. Nothing in the conversion clears a field
// once it is set, and nothing in it is shared with another conversion, so conversions with
// states of their own may run at the same time on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/fourcc.h"

namespace varnok {

// Where one chunk offset table stands: its first byte as an offset into the input buffer
// and into the output buffer, and its declared size.
struct SavedTable {
  std::uint32_t chunkOffsetIn = 0;
  std::uint32_t chunkOffsetOut = 0;
  std::uint32_t size = 0;
};

// Where logAt sends its text. With `write` null the text goes to the process's standard
// output (platform::writeStdout), as for the command-line driver; otherwise `write` is called
// with `context` and each formatted message, not terminated.
struct LogSink {
  void (*write)(void* context, const char* text, std::size_t length) = nullptr;
  void* context = nullptr;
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

struct EditList;  // atoms/edits.h

// What a conversion prints: nothing (a library run), the messages of the one-file forms (banner,
// file names, what went wrong), or those and the trace of every atom and rule.
enum class Verbosity { silent, messages, trace };

struct RunState {
  Verbosity verbosity = Verbosity::silent;
  bool outputMode = false;
  LogSink sink;
  bool drmSeen = false;
  // First byte of the input buffer: every input offset in the trace counts from here.
  const std::uint8_t* inputBase = nullptr;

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

  // The report, filled in by the conversion in output mode: the purchase item types that the
  // scrub dropped, those left in the file by a later check, and why the file was refused.
  std::uint32_t purchaseTypesDropped = 0;
  std::uint32_t purchaseTypesLeft = 0;
  Refusal refusal = Refusal::none;

  // When set, output mode also notes every change its rules make (a dropped atom, a header
  // time, the metadata handler) in this list of the caller's, for a writer that changes the
  // file itself instead of copying it.
  EditList* edits = nullptr;
};

}  // namespace varnok
