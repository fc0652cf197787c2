// What the copy writes on the fake platform's disk: the sweep of killed runs' temporary
// files, and a replacement failed or stopped at each call.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/library/job_fixture.h"

namespace {

using namespace jobtest;

// A copy into a folder first removes from it the temporary files of runs that no longer run,
// by their exact name; the folder is looked at once, and nothing else in it is touched.
TEST(LibraryJob, AFolderCopiedIntoIsSweptOfKilledRunsTemporaryFiles) {
  setUpDisk(purchasedSong());
  fake::Disk& disk = fake::world().disk;
  disk.entries["/out/sub"].folder = true;
  disk.running = {88};
  const std::vector<std::string> kept = {
      "/out/sub/.b.m4a.varnok-tmp-88-2",   // a run under way
      "/out/sub/.c.m4a.varnok-tmp-1-3",    // this run's own
      "/out/sub/.d.m4a.varnok-tmp-77",     // not the name a run gives
      "/out/sub/e.m4a.varnok-tmp-77-1",    // not hidden
      "/out/sub/.f.m4a.varnok-tmp-77-1x",  // not a number
      "/out/sub/.g.m4a.varnok-tmp--1",     // no process
      "/out/sub/.h.m4a",                   // a hidden song
  };
  for (const std::string& name : kept) disk.entries[name].bytes = text("x");
  disk.entries["/out/sub/.i.m4a.varnok-tmp-77-4"].folder = true;  // a folder
  disk.entries["/out/sub/.a.m4a.varnok-tmp-77-1"].bytes = text("half a copy");
  disk.entries["/out/sub/.very long.m4a.varnok-tmp-4294967295-12"].bytes = text("x");
  varnok::LeftoverSweep sweep;
  for (const char* name : {"a", "z"}) {
    varnok::FileJob job = jobFor(LibraryMode::into);
    job.output = std::string("/out/sub/") + name + ".m4a";
    job.shownOutput = std::string("out/sub/") + name + ".m4a";
    varnok::FilePlan plan = varnok::planFile(job, LibraryMode::into);
    const std::optional<FileRecord> record =
        reported(varnok::runJob(job, plan, LibraryMode::into, false, &sweep), job);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, Outcome::scrubbed);
  }
  std::sort(sweep.removed.begin(), sweep.removed.end());
  EXPECT_EQ(sweep.removed,
            (std::vector<std::string>{"out/sub/.a.m4a.varnok-tmp-77-1",
                                      "out/sub/.very long.m4a.varnok-tmp-4294967295-12"}));
  for (const std::string& name : kept) EXPECT_EQ(disk.entries.count(name), 1u) << name;
  EXPECT_TRUE(disk.entries.at("/out/sub/.i.m4a.varnok-tmp-77-4").folder);
  EXPECT_EQ(std::count(disk.calls.begin(), disk.calls.end(), "listFolder /out/sub"), 1);
  fake::reset();
}

// A plain copy under the output's name, its replacement failed at each call or stopped by
// Ctrl+C before each: the name holds the plain copy or the scrub, whole, and no temporary file
// is left.
TEST(LibraryJob, AReplacementFailedOrStoppedAtEachCallLeavesOneWholeFile) {
  const Blob song = purchasedSong();
  const auto withPlainCopy = [&] {
    setUpDisk(song);
    fake::Disk& disk = fake::world().disk;
    disk.entries["/out/sub"].folder = true;
    disk.entries[kCopy].bytes = song;
    disk.entries[kCopy].modified = 200;
  };
  withPlainCopy();
  const std::optional<FileRecord> reference = runOnce(LibraryMode::into);
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->outcome, Outcome::scrubbed);
  const Blob scrub = fake::world().disk.entries.at(kCopy).bytes;
  const std::vector<std::string> calls = fake::world().disk.calls;
  for (const bool interrupt : {false, true}) {
    for (std::size_t n = 1; n <= calls.size(); ++n) {
      SCOPED_TRACE(std::string(interrupt ? "Ctrl+C before call " : "failed call ") +
                   std::to_string(n) + ": " + calls[n - 1]);
      withPlainCopy();
      (interrupt ? fake::world().disk.interruptAt : fake::world().disk.failCall) =
          static_cast<int>(n);
      const std::optional<FileRecord> record = runOnce(LibraryMode::into);
      const Blob now = fake::world().disk.entries.at(kCopy).bytes;
      EXPECT_TRUE(now == song || now == scrub);
      if (record && record->outcome == Outcome::scrubbed) {
        EXPECT_EQ(now, scrub);
      }
      if (!record || record->outcome == Outcome::failed) {
        EXPECT_EQ(now, song);
      }
      EXPECT_EQ(othersOnDisk(), (std::vector<std::string>{"/out/sub", kCopy}));
      EXPECT_EQ(fake::world().disk.handlesOpen, 0);
    }
  }
  fake::reset();
}

}  // namespace
