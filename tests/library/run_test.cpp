// A library run's table of files on the fake platform's disk: the names each file is reported
// under, and the names that the status line reads while the workers end files.
#include "library/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library/allocation.h"
#include "library/options.h"
#include "library/schedule.h"
#include "tests/support/fake_platform.h"

namespace {

using varnok::FileJob;
using varnok::LibraryMode;
using varnok::Outcome;

// Names longer than a string keeps in itself: a name moved away leaves its job's string
// empty and its bytes elsewhere.
std::string nameOf(std::size_t i) {
  return "Music/An Artist With A Long Name/An Album/" + std::to_string(i) + ".m4a";
}

// A second name of a file (a hard link) is a name of that file only: the file's job runs once,
// and each name refers to it, in walk order.
TEST(LibraryRun, ASecondNameIsANameOfTheFirstFile) {
  varnok::LibraryOptions options;
  options.mode = LibraryMode::inPlace;
  varnok::LibraryRun run(options);
  std::vector<FileJob> jobs(4);
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].shown = nameOf(i);
  jobs[2].sameAs = 1;  // the first job's file under another name
  EXPECT_EQ(run.take(jobs), 3u);
  EXPECT_TRUE(jobs.empty());
  std::vector<FileJob> more(1);
  more[0].shown = nameOf(4);
  more[0].sameAs = 4;  // the fourth name's file, taken in the group before
  EXPECT_EQ(run.take(more), 3u);
  ASSERT_EQ(run.nameCount(), 5u);
  const std::size_t files[] = {0, 1, 0, 2, 2};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.name(i).file, files[i]);
    EXPECT_EQ(run.name(i).names->shown, nameOf(i));
  }
  EXPECT_EQ(run.file(1).job.shown, nameOf(1));
  EXPECT_EQ(run.file(2).job.shown, nameOf(3));
}

// Workers short of memory end every file at once without starting it, while another thread
// reads, as the status line does, the name of the file let in last. The name stays in its job
// (nothing of the job is written once the walk took it), so the two never touch the same
// bytes: ThreadSanitizer (preset tsan) sees no race, and every name is whole at the end.
TEST(LibraryRun, ConcurrentStatusLineReadsNamesThatWorkersShortOfMemoryNeverMove) {
  fake::reset();
  varnok::LibraryOptions options;
  options.mode = LibraryMode::check;
  varnok::LibraryRun run(options);
  constexpr std::size_t kFiles = 3000;
  std::vector<FileJob> jobs(kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) {
    jobs[i].path = "/" + nameOf(i);
    jobs[i].shown = nameOf(i);
  }
  ASSERT_EQ(run.take(jobs), kFiles);
  varnok::refuseAllocationReserves(true);
  {
    varnok::Schedule schedule(run, 4, std::uint64_t{1} << 30);
    std::atomic<bool> over{false};
    std::size_t reads = 0;
    std::thread statusLine([&] {
      while (!over.load()) {
        const std::string shown = run.file(schedule.progress().current).job.shown;
        reads += shown.empty() ? 0 : 1;
      }
    });
    schedule.run(kFiles);
    while (schedule.workersRunning()) {
      schedule.awaitItem(kFiles - 1, std::chrono::milliseconds(100));
    }
    schedule.join();
    over = true;
    statusLine.join();
    EXPECT_GT(reads, 0u);
  }
  varnok::refuseAllocationReserves(false);
  for (std::size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.file(i).job.shown, nameOf(i));
    EXPECT_EQ(run.file(i).record.outcome, Outcome::failed);
    EXPECT_EQ(run.file(i).record.reason, "out of memory");
  }
  fake::reset();
}

}  // namespace
