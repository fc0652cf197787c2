// The blocks a thread keeps for its next file: a block given back is the one taken next for
// as much as it holds, and never for more.
#include "library/allocation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/sanitizers.h"

namespace {

using varnok::giveBackBlock;
using varnok::takeBlock;

constexpr std::size_t kKiB = 1024;

TEST(KeptBlocks, ABlockGivenBackIsTakenAgainForWhatItHolds) {
  if (varnok::kAddressSanitizer) GTEST_SKIP() << "a sanitized build keeps no block";
  varnok::keepBlocks(true);
  // Taken for 100 KiB: it holds 128, and is taken again for 120 (all of it written).
  std::uint8_t* const first = takeBlock(100 * kKiB);
  ASSERT_NE(first, nullptr);
  giveBackBlock(first, 100 * kKiB);
  std::uint8_t* const again = takeBlock(120 * kKiB);
  EXPECT_EQ(again, first);
  std::memset(again, 0xA5, 120 * kKiB);
  // Given back as 120 KiB, then taken for 50: kept as 64 KiB from then on, it is not taken
  // for 100 (the block taken then is another, while this one is kept).
  giveBackBlock(again, 120 * kKiB);
  std::uint8_t* const small = takeBlock(50 * kKiB);
  EXPECT_EQ(small, first);
  giveBackBlock(small, 50 * kKiB);
  std::uint8_t* const larger = takeBlock(100 * kKiB);
  EXPECT_NE(larger, first);
  std::memset(larger, 0x5A, 100 * kKiB);
  EXPECT_EQ(takeBlock(64 * kKiB), first);
  giveBackBlock(first, 64 * kKiB);
  giveBackBlock(larger, 100 * kKiB);
  // A block above kKeptBlockBytes is the allocator's alone; so is every block on another
  // thread, which keeps its own.
  std::uint8_t* const large = takeBlock(varnok::kKeptBlockBytes + 1);
  ASSERT_NE(large, nullptr);
  giveBackBlock(large, varnok::kKeptBlockBytes + 1);
  std::uint8_t* onOther = nullptr;
  std::thread other([&] {
    onOther = takeBlock(100 * kKiB);
    giveBackBlock(onOther, 100 * kKiB);  // kept by that thread, and freed as it ends
  });
  other.join();
  EXPECT_NE(onOther, larger);
  varnok::keepBlocks(false);
}

}  // namespace
