// The one process-wide record of a run. The driver sets the first fields, the walk and its
// rules note what they meet, and the conversion's finishing steps read those notes.
// Nothing in the tool clears a field once it is set.
#pragma once

#include <cstdint>
#include <span>

namespace varnok {

// Where one chunk offset table stands: its first byte as an offset into the input buffer
// and into the output buffer, and its declared size.
struct SavedTable {
  std::uint32_t chunkOffsetIn = 0;
  std::uint32_t chunkOffsetOut = 0;
  std::uint32_t size = 0;
};

struct RunState {
  unsigned verbosity = 0;
  bool outputMode = false;
  bool drmSeen = false;
  // First byte of the input buffer: every input offset in the trace counts from here.
  const std::uint8_t* inputBase = nullptr;

  // Chunk offset tables met in output mode, in file order, as 12-byte records (the three
  // fields of SavedTable) in a heap block that grows by doubling; when it cannot grow,
  // `tableListFailed` is set and the conversion refuses the file.
  std::uint8_t* tableStore = nullptr;
  std::uint32_t tableCount = 0;
  std::uint32_t tableCapacity = 0;
  bool tableListFailed = false;

  // Dropped atoms' input ranges, merged where adjacent, kept as 8-byte records stacked
  // downwards from the end of `dropStore` (the output buffer). Every dropped atom is at
  // least 8 bytes and every byte not dropped is emitted once, so the emitted bytes never
  // reach the records.
  std::span<std::uint8_t> dropStore;
  std::uint32_t dropCount = 0;
  bool dropListFailed = false;
};

extern RunState runState;

}  // namespace varnok
