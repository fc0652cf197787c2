// Memory on POSIX systems: the blocks that hold a whole file, and their readying.

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "platform/sanitizers.h"

namespace varnok::platform {
namespace {

// Large blocks are mapped 2 MiB aligned with huge-page advice: two fresh buffers of a large
// file otherwise cost more in page faults (one each 4 KiB) than the copying itself. Under
// AddressSanitizer every block stays on its heap, so overruns of any block are still seen;
// the other builds (ThreadSanitizer's too) map them.
constexpr bool kMapLargeBlocks = !kAddressSanitizer;

constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool isMapped(std::uint32_t size) { return kMapLargeBlocks && size >= kHugePage; }

std::size_t mappedLength(std::uint32_t size) {
  return (std::size_t{size} + kHugePage - 1) / kHugePage * kHugePage;
}

#if defined(MADV_POPULATE_WRITE)

// A large block about to be filled whole is made ready by a helper thread: the thread faults
// its pages in, 2 MiB at a time from its end, while its owner reads into it or copies into
// it from its start. Faulting a page in keeps what the owner already wrote there.
struct Readying {
  std::uint8_t* block = nullptr;
  std::size_t length = 0;
  std::thread helper;
  bool taken = false;  // from the start of the readying until its helper has been joined
};

// Slots for the blocks of several conversions at once (two blocks each), shared by every
// thread under one lock. A block that finds no free slot, or no helper, is simply not readied.
// Every block is released before the process ends, so no slot holds a thread then.
Readying readying[16];
pthread_mutex_t readyingLock = PTHREAD_MUTEX_INITIALIZER;

void faultBlockIn(void* argument) {
  const auto* job = static_cast<const Readying*>(argument);
  for (std::size_t end = job->length; end > 0; end -= kHugePage) {
    // Advice only: on a kernel without it the owner's first touch faults the page.
    if (madvise(job->block + end - kHugePage, kHugePage, MADV_POPULATE_WRITE) != 0) break;
  }
}

void startReadying(std::uint8_t* block, std::size_t length, Helper helper) {
  if (!helperPays(helper)) return;
  pthread_mutex_lock(&readyingLock);
  for (Readying& job : readying) {
    if (job.taken) continue;
    job.block = block;
    job.length = length;
    job.taken = startThread(job.helper, faultBlockIn, &job);
    break;
  }
  pthread_mutex_unlock(&readyingLock);
}

// Waits for the block's helper, if it has one, and frees its slot. The wait is outside the
// lock: the slot stays taken meanwhile, so nobody else touches it.
void stopReadying(const std::uint8_t* block) {
  Readying* found = nullptr;
  pthread_mutex_lock(&readyingLock);
  for (Readying& job : readying) {
    if (job.taken && job.block == block) found = &job;
  }
  pthread_mutex_unlock(&readyingLock);
  if (found == nullptr) return;
  found->helper.join();
  pthread_mutex_lock(&readyingLock);
  found->block = nullptr;
  found->taken = false;
  pthread_mutex_unlock(&readyingLock);
}

#else

// Without a way to fault pages in ahead of time, the owner's first touch faults each page.
void startReadying(std::uint8_t* /*block*/, std::size_t /*length*/, Helper /*helper*/) {}
void stopReadying(const std::uint8_t* /*block*/) {}

#endif

}  // namespace

std::uint8_t* allocateBlock(std::uint32_t size) {
  if (!isMapped(size)) return new (std::nothrow) std::uint8_t[size];
  // Map one huge page more than needed, then give back what lies outside the aligned block.
  const std::size_t length = mappedLength(size);
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const std::size_t after = start + length + kHugePage - (aligned + length);
  if (after > 0) munmap(reinterpret_cast<void*>(aligned + length), after);
  auto* block = reinterpret_cast<std::uint8_t*>(aligned);
#if defined(MADV_HUGEPAGE)
  madvise(block, length, MADV_HUGEPAGE);  // advice only: without it the block still works
#endif
  return block;
}

void prepareToFill(std::uint8_t* block, std::uint32_t size, Helper helper) {
  if (isMapped(size)) startReadying(block, mappedLength(size), helper);
}

void releaseBlock(std::uint8_t* block, std::uint32_t size) {
  if (!isMapped(size)) {
    delete[] block;
    return;
  }
  stopReadying(block);
  munmap(block, mappedLength(size));
}

}  // namespace varnok::platform
