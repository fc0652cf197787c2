// The record one conversion keeps while it runs. convertFile makes a new one for each file
// from the caller's options and gives back its report; the walk and its rules note what they
// meet in it, and the finishing steps read those notes. Nothing in it is shared with another
// conversion, so conversions may run at the same time on different threads.
#pragma once

#include <cstdint>
#include <span>

#include "atoms/convert.h"
#include "atoms/edits.h"

namespace varnok {

// Where one chunk offset table stands: its first byte as an offset into the input buffer
// and into the output buffer, and its declared size.
struct SavedTable {
  std::uint32_t inputOffset = 0;
  std::uint32_t outputOffset = 0;
  std::uint32_t size = 0;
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
  // The first dropped atom's input offset, when the report notes a purchase type dropped.
  std::uint32_t firstDropAt = 0;

  // Output mode: a top-level `moof` or `mfra` was met (a fragmented file), and where the last
  // top-level `moof`, `mdat` or `mfra` ends, as an input offset: the fragments' offsets point
  // at bytes before it.
  bool fragmentsSeen = false;
  std::uint32_t fragmentsEnd = 0;
};

}  // namespace varnok
