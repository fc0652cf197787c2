// The printer on the fake platform's disk: each name's line in walk order, a file reached by
// two names reported under each, a file left as it was after Ctrl+C under neither, and the
// summary counting what was reported.
#include "library/printer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library/schedule.h"
#include "tests/library/job_fixture.h"

namespace {

using namespace jobtest;

// The song (a purchased one at kSong), a file that is not there, and the song again by a
// second name, patched in place on one worker (the fake disk takes one caller at a time), or on
// the caller's thread when no thread is to be had, and reported. Returns standard output.
std::string runAndReport(bool threads, bool& interrupted) {
  fake::world().refuseThreads = !threads;
  varnok::LibraryOptions options;
  options.mode = LibraryMode::inPlace;
  varnok::LibraryRun run(options);
  std::vector<varnok::FileJob> jobs(3, jobFor(LibraryMode::inPlace));
  jobs[1].path = "/lib/missing.m4a";
  jobs[1].shown = "lib/missing.m4a";
  jobs[2].shown = "lib/second name.m4a";
  jobs[2].sameAs = 1;
  EXPECT_EQ(run.take(jobs), 2u);
  varnok::StatusLine status;
  varnok::Printer printer{.options = options,
                          .status = status,
                          .progress = false,
                          .start = std::chrono::steady_clock::now()};
  {
    varnok::Schedule schedule(run, 1, std::uint64_t{1} << 30);
    schedule.run(run.fileCount());
    varnok::printAsTheyFinish(printer, run, schedule);
    schedule.join();
    interrupted = !schedule.isDone(1) || run.file(0).record.outcome == Outcome::leftAsItWas ||
                  run.file(1).record.outcome == Outcome::leftAsItWas;
  }
  std::vector<std::string> leftovers;
  const int status_ = varnok::finishReport(printer, leftovers, interrupted);
  EXPECT_EQ(status_, interrupted ? 130 : 1);
  std::string out = fake::takeOutput();
  // The summary's time varies: the line is cut before it.
  const std::size_t time = out.rfind(" in ");
  return time == std::string::npos ? out : out.substr(0, time);
}

TEST(LibraryPrinter, EachNameInWalkOrderAndTheSecondNameOfAFileUnderItsOwn) {
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "a worker" : "no thread to be had");
    setUpDisk(purchasedSong());
    bool interrupted = true;
    EXPECT_EQ(runAndReport(threads, interrupted),
              "scrubbed lib/a.m4a: apID ownr removed\n"
              "failed lib/missing.m4a: No such file or directory\n"
              "scrubbed lib/second name.m4a: apID ownr removed\n"
              "3 files: 2 scrubbed, 0 unchanged, 0 refused, 1 failed");
    EXPECT_FALSE(interrupted);
  }
  fake::reset();
}

// Ctrl+C while the song is planned: its job leaves it as it was, and neither of its names is
// reported; the file after it never starts. The summary counts no file and says why.
TEST(LibraryPrinter, AFileLeftAsItWasIsReportedUnderNoName) {
  setUpDisk(purchasedSong());
  static_cast<void>(varnok::planFile(jobFor(LibraryMode::inPlace), LibraryMode::inPlace));
  const std::vector<std::string> calls = fake::world().disk.calls;
  std::size_t firstRead = 0;
  while (firstRead < calls.size() && calls[firstRead].rfind("readAt", 0) != 0) ++firstRead;
  ASSERT_LT(firstRead, calls.size());
  setUpDisk(purchasedSong());
  const Blob before = fake::world().disk.entries.at(kSong).bytes;
  fake::world().disk.interruptAt = static_cast<int>(firstRead + 1);
  bool interrupted = false;
  EXPECT_EQ(runAndReport(true, interrupted),
            "0 files: 0 scrubbed, 0 unchanged, 0 refused, 0 failed");
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, before);
  fake::reset();
}

// While the walk is long in a listing, a worker that waits for files prints the lines: the
// first folder's files end (on eight workers short of memory, which end each file without
// starting it) and, with the walk doing nothing, are printed within a few waits of a worker.
// Then folders come quickly, the walk printing after each listing, a second name of a file
// ended long before among them, the workers waiting now and then: every name is printed once,
// in walk order; ThreadSanitizer (preset tsan) sees no race.
TEST(LibraryPrinter, AWaitingWorkerPrintsWhileTheWalkIsLongInAListing) {
  fake::reset();
  varnok::LibraryOptions options;
  options.mode = LibraryMode::check;
  varnok::LibraryRun run(options);
  varnok::StatusLine status;
  varnok::Printer printer{.options = options,
                          .status = status,
                          .progress = false,
                          .start = std::chrono::steady_clock::now()};
  constexpr std::size_t kGroups = 60;
  constexpr std::size_t kPerGroup = 50;
  std::string expected;
  varnok::refuseAllocationReserves(true);
  {
    varnok::Schedule schedule(run, 8, std::uint64_t{1} << 30);
    run.printWhileWaiting(printer, schedule);
    for (std::size_t group = 0; group < kGroups; ++group) {
      std::vector<varnok::FileJob> jobs(kPerGroup);
      for (std::size_t i = 0; i < kPerGroup; ++i) {
        jobs[i].path = "/lib/" + std::to_string(group) + "/" + std::to_string(i) + ".m4a";
        jobs[i].shown = jobs[i].path.substr(1);
      }
      if (group != 0) {
        jobs[0].shown = "lib/second name " + std::to_string(group) + ".m4a";
        jobs[0].sameAs = 1;  // the first name's file, ended long before
      }
      for (const varnok::FileJob& job : jobs) {
        expected += "failed " + job.shown + ": out of memory\n";
      }
      schedule.addItems(run.take(jobs));
      if (group == 0) {
        // The walk in a long listing: it prints nothing.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (printer.printed.load() != kPerGroup && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(printer.printed.load(), kPerGroup) << "printed by a waiting worker";
      } else {
        varnok::printDone(printer, run, schedule);
      }
      if (group % 20 == 0) std::this_thread::sleep_for(varnok::kIdleLook * 3 / 2);
    }
    run.stopPrinting();
    schedule.endItems();
    varnok::printAsTheyFinish(printer, run, schedule);
    schedule.join();
  }
  varnok::refuseAllocationReserves(false);
  EXPECT_EQ(printer.printed.load(), kGroups * kPerGroup);
  std::vector<std::string> leftovers;
  EXPECT_EQ(varnok::finishReport(printer, leftovers, false), 1);
  const std::string out = fake::takeOutput();
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(out.substr(expected.size(), out.find(" in ", expected.size()) - expected.size()),
            "3000 files: 0 purchase data, 0 clean, 0 refused, 3000 failed");
  fake::reset();
}

}  // namespace
