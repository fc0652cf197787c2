#include "library/allocation.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/sanitizers.h"

namespace varnok {
namespace {

// Far more than the ordinary allocations of one file (its names, its record, the list of its
// top-level atoms), which are all the reserve has to carry until the file is done.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

// Taken with malloc, never with new: a failed new may be what spends it.
thread_local void* reserve = nullptr;

std::atomic<bool> reservesRefused{false};

// The blocks a thread keeps: a check holds three at most (its first read, the movie atom read
// after the media data, the conversion's output). Each is kept in a size of whole kBlockStep,
// so that the blocks of one file fit the next one's.
constexpr std::size_t kBlockStep = std::size_t{64} << 10;
constexpr unsigned kKeptBlocks = kAddressSanitizer ? 0 : 3;

std::atomic<bool> keeping{false};

struct Kept {
  std::uint8_t* data = nullptr;
  std::size_t room = 0;  // what the block holds, as it was given back
};

std::size_t roomFor(std::size_t size) { return (size + kBlockStep - 1) / kBlockStep * kBlockStep; }

struct KeptBlocks {
  Kept blocks[kKeptBlocks == 0 ? 1 : kKeptBlocks];
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    for (Kept& block : blocks) delete[] block.data;
  }
};

thread_local KeptBlocks kept;

}  // namespace

bool holdAllocationReserve() {
  if (reserve == nullptr && !reservesRefused.load(std::memory_order_relaxed)) {
    reserve = std::malloc(kReserveBytes);
  }
  return reserve != nullptr;
}

bool spendAllocationReserve() {
  if (reserve == nullptr) return false;
  std::free(reserve);
  reserve = nullptr;
  return true;
}

void dropAllocationReserve() { spendAllocationReserve(); }

void refuseAllocationReserves(bool refused) {
  reservesRefused.store(refused, std::memory_order_relaxed);
}

bool haveRoomFor(unsigned count) {
  void* block = std::malloc(std::size_t{count} * kReserveBytes);
  std::free(block);
  return block != nullptr;
}

void keepBlocks(bool keep) { keeping.store(keep, std::memory_order_relaxed); }

std::uint8_t* takeBlock(std::size_t size) {
  if (size > kKeptBlockBytes || kKeptBlocks == 0) return new (std::nothrow) std::uint8_t[size];
  const std::size_t room = roomFor(size == 0 ? 1 : size);
  // The smallest kept block that holds it.
  Kept* best = nullptr;
  for (Kept& block : kept.blocks) {
    if (block.data != nullptr && block.room >= room &&
        (best == nullptr || block.room < best->room)) {
      best = &block;
    }
  }
  if (best == nullptr) return new (std::nothrow) std::uint8_t[room];
  std::uint8_t* const block = best->data;
  *best = Kept{};
  return block;
}

void giveBackBlock(std::uint8_t* block, std::size_t size) {
  if (block == nullptr) return;
  if (size <= kKeptBlockBytes && kKeptBlocks != 0 && keeping.load(std::memory_order_relaxed)) {
    // A block taken for a smaller size than it holds is kept as that size: it is then only
    // given for as much, never for more than it holds.
    for (Kept& slot : kept.blocks) {
      if (slot.data == nullptr) {
        slot = Kept{block, roomFor(size == 0 ? 1 : size)};
        return;
      }
    }
  }
  delete[] block;
}

}  // namespace varnok
