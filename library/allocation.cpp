#include "library/allocation.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace varnok {
namespace {

// Far more than the ordinary allocations of one file (its names, its record, the list of its
// top-level atoms), which are all the reserve has to carry until the file is done.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

// Taken with malloc, never with new: a failed new may be what spends it.
thread_local void* reserve = nullptr;

std::atomic<bool> reservesRefused{false};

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

}  // namespace varnok
