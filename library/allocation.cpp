#include "library/allocation.h"

#include <cstddef>
#include <cstdlib>

namespace varnok {
namespace {

// Far more than the ordinary allocations of one file (its names, its record, the list of its
// top-level atoms), which are all the reserve has to carry until the file is done.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

// Taken with malloc, never with new: a failed new may be what spends it.
thread_local void* reserve = nullptr;

}  // namespace

bool holdAllocationReserve() {
  if (reserve == nullptr) reserve = std::malloc(kReserveBytes);
  return reserve != nullptr;
}

bool spendAllocationReserve() {
  if (reserve == nullptr) return false;
  std::free(reserve);
  reserve = nullptr;
  return true;
}

void dropAllocationReserve() { spendAllocationReserve(); }

bool haveRoomFor(unsigned count) {
  void* block = std::malloc(std::size_t{count} * kReserveBytes);
  std::free(block);
  return block != nullptr;
}

}  // namespace varnok
