#include "atoms/chunk_offsets.h"

#include <algorithm>
#include <new>

#include "common/log.h"
#include "common/run_state.h"

namespace varnok {
namespace {

constexpr std::uint32_t kDropRecordSize = 8;

std::uint32_t inputOffset(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - runState.inputBase);
}

// Drop record i: the range's first input byte and the bytes dropped up to its end, the
// range included. Record i stands at 8 * (i + 1) bytes before the store's end.
struct DropRecord {
  std::uint32_t start = 0;
  std::uint32_t droppedThrough = 0;
};

std::uint32_t recordOffset(std::uint32_t index) {
  return static_cast<std::uint32_t>(runState.dropStore.size()) - kDropRecordSize * (index + 1);
}

DropRecord readRecord(std::uint32_t index) {
  const Bytes record = runState.dropStore.subspan(recordOffset(index), kDropRecordSize);
  return {readBE32(record.first<4>()), readBE32(record.subspan(4).first<4>())};
}

void writeRecord(std::uint32_t index, DropRecord record) {
  const MutableBytes place = runState.dropStore.subspan(recordOffset(index), kDropRecordSize);
  writeBE32(place.first<4>(), record.start);
  writeBE32(place.subspan(4).first<4>(), record.droppedThrough);
}

std::uint32_t droppedBefore(std::uint32_t index) {
  return index == 0 ? 0 : readRecord(index - 1).droppedThrough;
}

// Finds how far an entry pointing at input offset `target` moves. False when it points
// inside a dropped atom.
bool shiftFor(std::uint32_t target, std::uint32_t& shift) {
  // The records are in file order: find the last range that starts at or before target.
  std::uint32_t low = 0;
  std::uint32_t high = runState.dropCount;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (readRecord(mid).start <= target) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0) {
    shift = 0;
    return true;
  }
  const DropRecord range = readRecord(low - 1);
  const std::uint32_t rangeEnd = range.start + (range.droppedThrough - droppedBefore(low - 1));
  if (target < rangeEnd) return false;
  shift = range.droppedThrough;
  return true;
}

void refuseTable() { logAt(3, "Invalid chunk offset table. Aborting..."); }

// A usable table: at least its 16 header bytes, and room for every entry it counts
// (compared by dividing, so no count can wrap the product).
bool tableHolds(Bytes table, std::uint32_t& count) {
  if (table.size() < 16) return false;
  count = readBE32(table.subspan(12).first<4>());
  return count <= (table.size() - 16) / 4;
}

bool adjustTable(Bytes input, MutableBytes output, std::uint32_t outputLength,
                 const SavedTable& saved) {
  if (!fitsIn(static_cast<std::uint32_t>(input.size()), saved.chunkOffsetIn, saved.size) ||
      !fitsIn(outputLength, saved.chunkOffsetOut, saved.size)) {
    refuseTable();
    return false;
  }
  const Bytes in = input.subspan(saved.chunkOffsetIn, saved.size);
  const MutableBytes out = output.subspan(saved.chunkOffsetOut, saved.size);
  std::uint32_t count = 0;
  if (!tableHolds(in, count)) {
    refuseTable();
    return false;
  }
  std::copy(in.begin() + 4, in.begin() + 16, out.begin() + 4);
  logAt(3, "\nAdjusting %d chunk offsets in \"stco\" atom...\n", static_cast<int>(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t at = 16 + 4 * i;
    const std::uint32_t offset = readBE32(in.subspan(at).first<4>());
    std::uint32_t shift = 0;
    if (!shiftFor(offset, shift)) {
      refuseTable();
      return false;
    }
    writeBE32(out.subspan(at).first<4>(), offset - shift);
  }
  return true;
}

}  // namespace

void saveChunkOffsetTable(const AtomView& atom) {
  logAt(3, "{%2d:%-2d} * saving stco location...\n", static_cast<int>(atom.depth), atom.loopIndex);
  if (runState.tableListFailed) return;
  if (runState.tableCount == runState.tableCapacity) {
    const std::uint32_t capacity = runState.tableCapacity == 0 ? 4 : runState.tableCapacity * 2;
    SavedTable* grown = new (std::nothrow) SavedTable[capacity];
    if (grown == nullptr) {
      runState.tableListFailed = true;
      return;
    }
    std::copy_n(runState.tables, runState.tableCount, grown);
    delete[] runState.tables;
    runState.tables = grown;
    runState.tableCapacity = capacity;
  }
  runState.tables[runState.tableCount++] = {inputOffset(atom.bytes.data()), atom.outputPos,
                                            static_cast<std::uint32_t>(atom.bytes.size())};
}

void noteDroppedAtom(const AtomView& atom) {
  const std::uint32_t start = inputOffset(atom.bytes.data());
  const auto size = static_cast<std::uint32_t>(atom.bytes.size());
  if (runState.dropCount > 0) {
    const std::uint32_t last = runState.dropCount - 1;
    DropRecord record = readRecord(last);
    if (record.start + (record.droppedThrough - droppedBefore(last)) == start) {
      record.droppedThrough += size;
      writeRecord(last, record);
      return;
    }
  }
  // Room is certain: the records take 8 bytes per dropped atom of at least 8 bytes, and the
  // walk emits only the bytes not dropped. Checked all the same, so that no record can
  // ever be written outside the buffer.
  if (kDropRecordSize * (runState.dropCount + 1) > runState.dropStore.size()) {
    runState.dropListFailed = true;
    return;
  }
  writeRecord(runState.dropCount, {start, droppedBefore(runState.dropCount) + size});
  ++runState.dropCount;
}

bool adjustChunkOffsets(Bytes input, MutableBytes output, std::uint32_t outputLength) {
  if (runState.tableCount == 0 && !runState.tableListFailed) {
    logAt(3, "Missing chunk offset table - aborting...\n");
    return false;
  }
  if (outputLength > input.size()) {
    logAt(3, "Internal Error #1 - aborting...\n");
    return false;
  }
  if (runState.dropListFailed) {
    logAt(3, "Internal Error #2 - aborting...\n");
    return false;
  }
  if (runState.tableListFailed) {
    logAt(3, "Insufficient system memory for the chunk offset tables - aborting...\n");
    return false;
  }
  for (std::uint32_t t = 0; t < runState.tableCount; ++t) {
    if (!adjustTable(input, output, outputLength, runState.tables[t])) return false;
  }
  return true;
}

void releaseChunkOffsetTables() {
  delete[] runState.tables;
  runState.tables = nullptr;
  runState.tableCapacity = 0;
}

}  // namespace varnok
