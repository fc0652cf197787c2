// The names of the temporary files that killed runs of --into leave.
#include "library/leftovers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/fake_platform.h"

namespace {

// A temporary file's exact form, ".NAME.varnok-tmp-PID-N", and names that only look like one.
TEST(LibraryLeftovers, OnlyATemporaryFilesExactNameHasAnOwner) {
  const struct {
    const char* name;
    bool temporary;
    std::uint32_t process;
  } cases[] = {
      {".song.m4a.varnok-tmp-4242-7", true, 4242},
      {".a.varnok-tmp-4294967295-12", true, 4294967295u},
      {". .varnok-tmp-1-1", true, 1},
      {".x.varnok-tmp-1-2.varnok-tmp-3-4", true, 3},  // the last mark counts
      {"song.m4a.varnok-tmp-4242-7", false, 0},       // not hidden
      {".varnok-tmp-4242-7", false, 0},               // no name before the mark
      {".song.varnok-tmp-4294967296-1", false, 0},    // no such process
      {".song.varnok-tmp--7", false, 0},
      {".song.varnok-tmp-42-", false, 0},
      {".song.varnok-tmp-42", false, 0},
      {".song.varnok-tmp-4a-7", false, 0},
      {".song.varnok-tmp-42-7x", false, 0},
      {".song.m4a", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t process = 0;
    EXPECT_EQ(varnok::temporaryOwner(c.name, process), c.temporary);
    if (c.temporary) {
      EXPECT_EQ(process, c.process);
    }
  }
}

// A leftover is a temporary file whose run no longer runs: this run's own, or another's under
// way, is not.
TEST(LibraryLeftovers, ATemporaryFileOfARunStillRunningIsNoLeftover) {
  fake::reset();
  fake::world().disk.running = {77};
  EXPECT_TRUE(varnok::isLeftover(".song.m4a.varnok-tmp-78-1"));
  EXPECT_FALSE(varnok::isLeftover(".song.m4a.varnok-tmp-77-1")) << "another run under way";
  EXPECT_FALSE(varnok::isLeftover(".song.m4a.varnok-tmp-1-1")) << "this run";
  EXPECT_FALSE(varnok::isLeftover("song.m4a"));
  fake::reset();
}

}  // namespace
