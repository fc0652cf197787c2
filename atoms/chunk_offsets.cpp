#include "atoms/chunk_offsets.h"

#include <algorithm>

#include "common/log.h"
#include "common/run_state.h"
#include "platform/platform.h"

namespace varnok {
namespace {

constexpr std::uint32_t kDropRecordSize = 8;
constexpr std::uint32_t kTableRecordSize = 12;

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

MutableBytes tableRecord(std::uint32_t index) {
  return {runState.tableStore + kTableRecordSize * index, kTableRecordSize};
}

SavedTable readTable(std::uint32_t index) {
  const MutableBytes r = tableRecord(index);
  return {readBE32(r.first<4>()), readBE32(r.subspan(4).first<4>()),
          readBE32(r.subspan(8).first<4>())};
}

// Makes room for one more table record, doubling the block. False when there is no memory.
bool growTableStore() {
  if (runState.tableCount < runState.tableCapacity) return true;
  const std::uint32_t capacity = runState.tableCapacity == 0 ? 16 : runState.tableCapacity * 2;
  std::uint8_t* grown = platform::allocateBlock(capacity * kTableRecordSize);
  if (grown == nullptr) return false;
  if (runState.tableCount > 0) {
    std::copy_n(runState.tableStore, runState.tableCount * kTableRecordSize, grown);
  }
  releaseChunkOffsetTables();
  runState.tableStore = grown;
  runState.tableCapacity = capacity;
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
  if (!growTableStore()) {
    runState.tableListFailed = true;
    return;
  }
  const MutableBytes record = tableRecord(runState.tableCount++);
  writeBE32(record.first<4>(), inputOffset(atom.bytes.data()));
  writeBE32(record.subspan(4).first<4>(), atom.outputPos);
  writeBE32(record.subspan(8).first<4>(), static_cast<std::uint32_t>(atom.bytes.size()));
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
    if (!adjustTable(input, output, outputLength, readTable(t))) return false;
  }
  return true;
}

void releaseChunkOffsetTables() {
  if (runState.tableStore != nullptr) {
    platform::releaseBlock(runState.tableStore, runState.tableCapacity * kTableRecordSize);
  }
  runState.tableStore = nullptr;
  runState.tableCapacity = 0;
}

}  // namespace varnok
