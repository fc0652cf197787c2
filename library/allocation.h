// What a thread of the program holds back for the allocations that cannot fail by a return
// value (a std::string or std::vector growing): a reserve that such an allocation is given
// when the system has no memory left, so that the file under way ends with its own failure
// line instead of the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace varnok {

// Takes the calling thread's reserve if it has none. False when it cannot be had: memory is
// short, and the caller should start nothing that needs it.
[[nodiscard]] bool holdAllocationReserve();

// Gives the calling thread's reserve back to the system so that a failed allocation can be
// tried again. False when the thread had none left.
bool spendAllocationReserve();

// Frees the calling thread's reserve, before the thread ends.
void dropAllocationReserve();

// While `refused`, a thread that has no reserve can take none, as when memory is short: for the
// tests of what a run does then.
void refuseAllocationReserves(bool refused);

// True when `count` reserves could be had at once now (they are given back at once).
[[nodiscard]] bool haveRoomFor(unsigned count);

// The blocks of one file's bytes (what its plan reads, the blocks of its conversion). While
// blocks are kept (keepBlocks()), a block of up to kKeptBlockBytes is given back to the thread
// that frees it, which keeps a few of them for its next file (and frees them as it ends), so
// that a worker checking file after file takes the same few blocks each time rather than ask
// the allocator (whose locks the workers share, and whose heaps grown and shrunk under them
// make every thread wait). A larger block comes from the allocator and goes back to it. Null
// when memory is short. A sanitized build keeps none: every block is then the allocator's,
// whose misuse the sanitizer sees.
inline constexpr std::size_t kKeptBlockBytes = std::size_t{128} << 10;
// Whether the threads keep the blocks given back from now on: not under a limit of the address
// space, where what each worker keeps (at most 3 blocks) would be missed by the files.
void keepBlocks(bool keep);
[[nodiscard]] std::uint8_t* takeBlock(std::size_t size);
void giveBackBlock(std::uint8_t* block, std::size_t size);

// A block taken with takeBlock, given back as it goes.
struct GiveBack {
  std::size_t size = 0;
  void operator()(std::uint8_t* block) const { giveBackBlock(block, size); }
};
using KeptBlock = std::unique_ptr<std::uint8_t[], GiveBack>;
inline KeptBlock takeKeptBlock(std::size_t size) { return {takeBlock(size), GiveBack{size}}; }

}  // namespace varnok
