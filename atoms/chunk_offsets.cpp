#include "atoms/chunk_offsets.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "atoms/run_state.h"
#include "common/log.h"

namespace varnok {
namespace {

std::uint32_t inputOffset(const RunState& state, const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - state.inputBase);
}

// Drop record i: the range's first input byte and the bytes dropped up to its end, the range
// included; the range's end is its start plus what it added to the bytes dropped before it.
//
// The records lie in the output buffer's tail, record i at 8 * (i + 1) bytes before its end,
// stacked downwards while the walk fills the buffer upwards, and they never meet: of the N
// bytes of the buffer (the input's size) the walk writes only the first N - D, D being all
// the bytes it drops, and the r records take the last 8 * r, where 8 * r <= D because each
// record stands for at least one dropped atom of at least 8 bytes. A record of 12 bytes
// (start, end, dropped through) would break this: two 8-byte atoms dropped apart take 24
// bytes of records for 16 dropped. So a range's end stays derived from the record before.
//
// Native integers, copied in and out with memcpy: the buffer's end has no alignment.
struct DropRecord {
  std::uint32_t start = 0;
  std::uint32_t droppedThrough = 0;
};
static_assert(sizeof(DropRecord) == 8);

std::uint8_t* recordAt(const RunState& state, std::uint32_t index) {
  return state.dropStore.data() + state.dropStore.size() - sizeof(DropRecord) * (index + 1);
}

DropRecord readRecord(const RunState& state, std::uint32_t index) {
  DropRecord record;
  std::memcpy(&record, recordAt(state, index), sizeof record);
  return record;
}

void writeRecord(RunState& state, std::uint32_t index, DropRecord record) {
  std::memcpy(recordAt(state, index), &record, sizeof record);
}

std::uint32_t droppedBefore(const RunState& state, std::uint32_t index) {
  return index == 0 ? 0 : readRecord(state, index - 1).droppedThrough;
}

// Finds how far an entry pointing at input offset `target` moves. False when it points
// inside a dropped atom.
bool shiftFor(const RunState& state, std::uint32_t target, std::uint32_t& shift) {
  // The records are in file order: find the last range that starts at or before target.
  std::uint32_t low = 0;
  std::uint32_t high = state.dropCount;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (readRecord(state, mid).start <= target) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0) {
    shift = 0;
    return true;
  }
  const DropRecord range = readRecord(state, low - 1);
  const std::uint32_t rangeEnd =
      range.start + (range.droppedThrough - droppedBefore(state, low - 1));
  if (target < rangeEnd) return false;
  shift = range.droppedThrough;
  return true;
}

// Makes room for one more table, doubling the array. False when there is no memory.
bool growTableList(RunState& state) {
  if (state.tableCount < state.tableCapacity) return true;
  const std::uint32_t capacity = state.tableCapacity == 0 ? 16 : state.tableCapacity * 2;
  auto* grown = new (std::nothrow) SavedTable[capacity];
  if (grown == nullptr) return false;
  std::copy_n(state.tables, state.tableCount, grown);
  delete[] state.tables;
  state.tables = grown;
  state.tableCapacity = capacity;
  return true;
}

void refuseTable(RunState& state) {
  logAt(state.options.log, Verbosity::trace, "Invalid chunk offset table. Aborting...");
  state.report.refusal = Refusal::badChunkOffsets;
}

// A usable table: at least its 16 header bytes, and room for every entry it counts
// (compared by dividing, so no count can wrap the product).
bool tableHolds(Bytes table, std::uint32_t& count) {
  if (table.size() < 16) return false;
  count = readBE32(table.subspan(12).first<4>());
  return count <= (table.size() - 16) / 4;
}

bool adjustTable(RunState& state, Bytes input, MutableBytes output, std::uint32_t outputLength,
                 const SavedTable& saved) {
  if (!fitsIn(static_cast<std::uint32_t>(input.size()), saved.inputOffset, saved.size) ||
      !fitsIn(outputLength, saved.outputOffset, saved.size)) {
    refuseTable(state);
    return false;
  }
  const Bytes in = input.subspan(saved.inputOffset, saved.size);
  const MutableBytes out = output.subspan(saved.outputOffset, saved.size);
  std::uint32_t count = 0;
  if (!tableHolds(in, count)) {
    refuseTable(state);
    return false;
  }
  // The walk emitted the table whole, as the rules made it: its content is one raw run, since a
  // count of four type letters could never fit in a file. Only the entries change here, and
  // they are read from the input: the one patch that can reach into a table is the time of a
  // header holding it as its first atom, which falls on the table's version and flags.
  logAt(state.options.log, Verbosity::trace, "\nAdjusting %d chunk offsets in \"stco\" atom...\n",
        static_cast<int>(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t at = 16 + 4 * i;
    const std::uint32_t offset = readBE32(in.subspan(at).first<4>());
    std::uint32_t shift = 0;
    if (!shiftFor(state, offset, shift)) {
      refuseTable(state);
      return false;
    }
    writeBE32(out.subspan(at).first<4>(), offset - shift);
  }
  return true;
}

}  // namespace

void saveChunkOffsetTable(RunState& state, const AtomView& atom) {
  logAt(state.options.log, Verbosity::trace, "{%2d:%-2d} * saving stco location...\n",
        static_cast<int>(atom.depth), atom.loopIndex);
  if (state.tableListFailed) return;
  if (!growTableList(state)) {
    state.tableListFailed = true;
    return;
  }
  state.tables[state.tableCount++] = {inputOffset(state, atom.bytes.data()), atom.outputPos,
                                      static_cast<std::uint32_t>(atom.bytes.size())};
}

void noteDroppedAtom(RunState& state, const AtomView& atom) {
  const std::uint32_t start = inputOffset(state, atom.bytes.data());
  const auto size = static_cast<std::uint32_t>(atom.bytes.size());
  if (state.dropCount > 0) {
    const std::uint32_t last = state.dropCount - 1;
    DropRecord record = readRecord(state, last);
    if (record.start + (record.droppedThrough - droppedBefore(state, last)) == start) {
      record.droppedThrough += size;
      writeRecord(state, last, record);
      return;
    }
  }
  // Room is certain (see DropRecord). Checked all the same, so that no record can ever be
  // written outside the buffer.
  if (sizeof(DropRecord) * (std::size_t{state.dropCount} + 1) > state.dropStore.size()) {
    state.dropListFailed = true;
    return;
  }
  writeRecord(state, state.dropCount, {start, droppedBefore(state, state.dropCount) + size});
  ++state.dropCount;
}

bool adjustChunkOffsets(RunState& state, Bytes input, MutableBytes output,
                        std::uint32_t outputLength) {
  if (state.tableCount == 0 && !state.tableListFailed) {
    logAt(state.options.log, Verbosity::trace, "Missing chunk offset table - aborting...\n");
    state.report.refusal = Refusal::noChunkOffsets;
    return false;
  }
  // The walk emitting more than it read: the same fault as a caller's output buffer too small
  // for the input (see convertFile), met here after the fact.
  if (outputLength > input.size()) {
    logAt(state.options.log, Verbosity::trace, "Internal Error #1 - aborting...\n");
    state.report.refusal = Refusal::internal;
    return false;
  }
  if (state.dropListFailed) {
    logAt(state.options.log, Verbosity::trace, "Internal Error #2 - aborting...\n");
    state.report.refusal = Refusal::internal;
    return false;
  }
  if (state.tableListFailed) {
    logAt(state.options.log, Verbosity::trace,
          "Insufficient system memory for the chunk offset tables - aborting...\n");
    state.report.refusal = Refusal::outOfMemory;
    return false;
  }
  for (std::uint32_t t = 0; t < state.tableCount; ++t) {
    if (!adjustTable(state, input, output, outputLength, state.tables[t])) return false;
  }
  return true;
}

void releaseChunkOffsetTables(RunState& state) {
  delete[] state.tables;
  state.tables = nullptr;
  state.tableCapacity = 0;
}

}  // namespace varnok
