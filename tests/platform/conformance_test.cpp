// What every implementation of platform/platform.h must do, tested through that header alone:
// built once for each, the POSIX layer on real files, the Windows layer on real files (under
// Wine in CI) and the fake of the in-memory tests. The file vocabulary (the opening by
// disposition, a File's one close and its moves), the whole-file read that a large file splits
// between two threads, each thread's own errors, and the thread starter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/read_span.h"
#if defined(VARNOK_FAKE_LAYER)
#include "tests/support/fake_platform.h"
#endif

namespace varnok::platform {
namespace {

constexpr std::uint32_t kMiB = std::uint32_t{1} << 20;

using Bytes = std::vector<std::uint8_t>;

Bytes patternBytes(std::uint32_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

OpenFlags held() {
  OpenFlags flags;
  flags.exclusive = true;
  return flags;
}

// A folder of the test's own, made and emptied through the layer itself: under the system's
// temporary folder on the real layers, at the root of the fake's disk.
class Conformance : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(VARNOK_FAKE_LAYER)
    fake::reset();
    const std::string base;
#elif defined(_WIN32)
    const char* temp = std::getenv("TEMP");
    const std::string base = temp != nullptr ? temp : ".";
#else
    const std::string base = "/tmp";
#endif
    static int count = 0;
    folder_ =
        base + "/varnok-conformance-" + std::to_string(processId()) + "-" + std::to_string(++count);
    ASSERT_FALSE(makeFolder(folder_.c_str()));
  }
  void TearDown() override {
    for (const std::string& name : made_) static_cast<void>(removeFile(name.c_str()));
    static_cast<void>(removeEmptyFolder(folder_.c_str()));
  }

  // The path of `name` in the folder, removed after the test.
  std::string path(const std::string& name) {
    made_.push_back(folder_ + "/" + name);
    return made_.back();
  }

  // A file of that name holding `bytes`, written through the layer.
  std::string fileWith(const std::string& name, const Bytes& bytes) {
    const std::string at = path(name);
    Expected<File> file = openFile(at.c_str(), Disposition::createNew);
    EXPECT_TRUE(file.ok());
    EXPECT_FALSE(writeAll(*file, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    EXPECT_FALSE(file->close());
    return at;
  }

  std::string folder_;
  std::vector<std::string> made_;
};

// --- The file vocabulary ------------------------------------------------------------------

TEST_F(Conformance, ACreatedFileIsWrittenAtItsPositionAndAtOffsetsAndReadBack) {
  const std::string name = path("made.m4a");
  OpenFlags flags;
  flags.mode = 0644;
  Expected<File> made = openFile(name.c_str(), Disposition::createNew, flags);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made->isOpen());
  const Bytes first = {'f', 't', 'y', 'p'};
  const Bytes second = {'M', '4', 'A', ' '};
  EXPECT_FALSE(writeAll(*made, first.data(), 4));
  EXPECT_FALSE(writeAll(*made, second.data(), 4)) << "after the first, at the file position";
  EXPECT_FALSE(writeAll(*made, first.data(), 2, 6)) << "at an offset";
  EXPECT_FALSE(flush(*made, Flush::all));
  EXPECT_FALSE(made->close());

  const Expected<File> again = openFile(name.c_str(), Disposition::createNew, flags);
  EXPECT_TRUE(isExists(again.error())) << "a second creation finds the file";
  EXPECT_FALSE(again->isOpen());

  const Expected<File> read = openFile(name.c_str(), Disposition::read);
  ASSERT_TRUE(read.ok());
  const Expected<FileStatus> status = fileStatus(*read);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->kind, EntryKind::file);
  EXPECT_EQ(status->size, 8u);
  std::uint8_t bytes[16] = {};
  const Expected<std::uint32_t> got = readAt(*read, 2, bytes, sizeof bytes);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 6u) << "fewer than asked only where the file ends";
  EXPECT_EQ(Bytes(bytes, bytes + 6), (Bytes{'y', 'p', 'M', '4', 'f', 't'}));
}

TEST_F(Conformance, AMissingFileIsNotFoundAndGivesNoFile) {
  for (const Disposition disposition : {Disposition::read, Disposition::patch}) {
    FileStatus planned;
    OpenFlags flags;
    flags.planned = &planned;
    const Expected<File> none = openFile(path("missing.m4a").c_str(), disposition, flags);
    EXPECT_FALSE(none.ok());
    EXPECT_TRUE(isNotFound(none.error()));
    EXPECT_FALSE(none->isOpen());
  }
}

// The one-file forms' input is held against every other opener that holds, and its output
// can never replace it; a folder is no input.
TEST_F(Conformance, AHeldFileIsNoOnesElse) {
  const std::string name = fileWith("in.m4a", {1, 2, 3, 4});
  const Expected<File> input = openFile(name.c_str(), Disposition::read, held());
  ASSERT_TRUE(input.ok());
  EXPECT_FALSE(openFile(name.c_str(), Disposition::read, held()).ok()) << "a second run";
  EXPECT_FALSE(openFile(name.c_str(), Disposition::replace, held()).ok()) << "its own output";
  const Expected<File> output = openFile(name.c_str(), Disposition::createNew, held());
  EXPECT_TRUE(isExists(output.error()));
  std::uint8_t bytes[4] = {};
  const Expected<std::uint32_t> got = readAt(*input, 0, bytes, 4);
  EXPECT_EQ(got.ok() ? *got : 0u, 4u) << "not emptied";
  EXPECT_FALSE(openFile(folder_.c_str(), Disposition::read, held()).ok());
}

// A patch opens only the file that was planned; another file under the name gives no File,
// without an error.
TEST_F(Conformance, APatchOpensOnlyThePlannedFile) {
  const std::string name = fileWith("song.m4a", patternBytes(64, 1));
  FileStatus planned;
  {
    const Expected<File> read = openFile(name.c_str(), Disposition::read);
    ASSERT_TRUE(read.ok());
    const Expected<FileStatus> status = fileStatus(*read);
    ASSERT_TRUE(status.ok());
    planned = *status;
  }
  OpenFlags flags;
  flags.planned = &planned;
  {
    const Expected<File> patched = openFile(name.c_str(), Disposition::patch, flags);
    ASSERT_TRUE(patched.ok());
    ASSERT_TRUE(patched->isOpen());
    const Expected<bool> lock = lockForPatch(*patched);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(*lock) << "held by no one";
    const std::uint8_t free[4] = {'f', 'r', 'e', 'e'};
    EXPECT_FALSE(writeAll(*patched, free, 4, 4));
    EXPECT_FALSE(flush(*patched, Flush::data));
    EXPECT_FALSE(restoreMode(*patched, planned.mode));
  }
  FileStatus other = planned;
  other.inode += 1;
  other.modified.seconds += 1;
  flags.planned = &other;
  const Expected<File> none = openFile(name.c_str(), Disposition::patch, flags);
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none->isOpen());
}

// A File closes its file once: a File moved from holds none and closes nothing, the one moved
// to closes it, and a second close closes nothing, not even a file opened since, which the
// system may give the number that the first had.
TEST_F(Conformance, AFileIsClosedOnceByWhoeverHoldsIt) {
  const std::string first = fileWith("first.m4a", {1, 2, 3});
  const std::string second = fileWith("second.m4a", {4, 5, 6});
  const auto isHeld = [](const std::string& name) {
    return !openFile(name.c_str(), Disposition::read, held()).ok();
  };

  File holder;
  {
    Expected<File> opened = openFile(first.c_str(), Disposition::read, held());
    ASSERT_TRUE(opened.ok());
    File moved = std::move(*opened);
    EXPECT_FALSE(opened->isOpen()) << "moved from";
    holder = std::move(moved);
    EXPECT_FALSE(moved.isOpen());
  }
  EXPECT_TRUE(isHeld(first)) << "the Files moved from closed nothing as they went";

  EXPECT_FALSE(holder.close());
  EXPECT_FALSE(holder.isOpen());
  EXPECT_FALSE(isHeld(first));
  const Expected<File> later = openFile(second.c_str(), Disposition::read, held());
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(holder.close()) << "a second close does nothing";
  std::uint8_t bytes[3] = {};
  const Expected<std::uint32_t> got = readAt(*later, 0, bytes, 3);
  EXPECT_TRUE(got.ok() && *got == 3u) << "the file opened since is still open";
  EXPECT_TRUE(isHeld(second));

  // A File given another closes the one it held.
  Expected<File> a = openFile(first.c_str(), Disposition::read, held());
  ASSERT_TRUE(a.ok());
  File b;
  *a = std::move(b);
  EXPECT_FALSE(isHeld(first));
}

// --- The whole-file read ------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::uint32_t fileSize;
  std::uint32_t requested;
};

// A request larger than the file stands for a file that shrank after its size was taken: the
// bytes read stand where they stand in the file, and the error says the file ended.
TEST_F(Conformance, AWholeFileReadOnOneThreadOrTwoGivesTheFileOrSaysItEnded) {
  const ReadCase cases[] = {
      {"small, whole", 1000, 1000},
      {"small, shrunk", 900, 1000},
      {"split, whole", 20 * kMiB + 123, 20 * kMiB + 123},
      {"split, whole at the threshold", 16 * kMiB, 16 * kMiB},
      {"split, far half cut short", 20 * kMiB, 24 * kMiB},
      {"split, far half empty", 12 * kMiB, 24 * kMiB},
      {"split, near half cut short", 5 * kMiB, 24 * kMiB},
      {"split, empty file", 0, 24 * kMiB},
  };
  int n = 0;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = patternBytes(c.fileSize, c.fileSize);
    const std::string name = fileWith("in-" + std::to_string(++n) + ".m4a", bytes);
    const Expected<File> input = openFile(name.c_str(), Disposition::read, held());
    ASSERT_TRUE(input.ok());
    for (const Helper helper : {Helper::ifProcessors, Helper::never}) {
      Bytes buffer(c.requested, 0xEE);
      const Error failed = readWhole(*input, buffer.data(), c.requested, helper);
      const std::uint32_t there = std::min(c.fileSize, c.requested);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + there, buffer.begin()))
          << "every byte read stands where it stands in the file";
      EXPECT_EQ(failed, c.fileSize < c.requested ? fileEndedError() : Error());
    }
  }
}

#if defined(VARNOK_FAKE_LAYER)
// The helper of a large read is taken only where the caller allows one.
TEST_F(Conformance, AReadTakesAHelperOnlyWhereItsCallerAllowsOne) {
  const std::uint32_t size = 17 * kMiB;
  const std::string name = fileWith("large.m4a", patternBytes(size, 9));
  const Expected<File> input = openFile(name.c_str(), Disposition::read, held());
  Bytes buffer(size);
  EXPECT_FALSE(readWhole(*input, buffer.data(), size, Helper::never));
  EXPECT_EQ(fake::threadsStarted(), 0);
  EXPECT_FALSE(readWhole(*input, buffer.data(), size, Helper::ifProcessors));
  EXPECT_EQ(fake::threadsStarted(), 1);
}

// The close that the caller asks for tells what the system said of it, and the file is
// closed all the same.
TEST_F(Conformance, ACloseThatFailsStillCloses) {
  const std::string name = fileWith("out.m4a", {1});
  Expected<File> output = openFile(name.c_str(), Disposition::read);
  fake::world().disk.failOn = "close";
  EXPECT_EQ(output->close(), Error(fake::kInjectedError));
  EXPECT_FALSE(output->isOpen());
  EXPECT_EQ(fake::world().disk.handlesOpen, 0);
}
#endif

// --- Several threads at once --------------------------------------------------------------

// Each thread's failing call gives its own error: one thread's failure is not reported as
// another's, whichever of them failed last.
TEST_F(Conformance, EachThreadKeepsItsOwnError) {
  const std::string name = fileWith("short.m4a", patternBytes(100, 1));
  const std::string missingName = path("missing.m4a");
  std::barrier bothFailed(2);
  Error missing;
  Error shortRead;
  std::thread opener([&] {
    const Expected<File> input = openFile(missingName.c_str(), Disposition::read, held());
    bothFailed.arrive_and_wait();
    missing = input.error();
  });
  std::thread reader([&] {
    const Expected<File> input = openFile(name.c_str(), Disposition::read, held());
    std::uint8_t buffer[1000];
    const Error failed = readWhole(*input, buffer, sizeof buffer, Helper::never);
    bothFailed.arrive_and_wait();
    shortRead = failed;
  });
  opener.join();
  reader.join();
  EXPECT_TRUE(isNotFound(missing));
  EXPECT_EQ(shortRead, fileEndedError());
}

// Two threads each start a thread of their own at once, and the two started threads run side
// by side, each on a thread of its own: each waits until both run.
TEST_F(Conformance, EachThreadStartsItsOwnThread) {
  struct Meeting {
    std::atomic<int> running{0};
    std::thread::id ids[2];
  } meeting;
  struct Seat {
    Meeting* meeting;
    int index;
  } seats[2] = {{&meeting, 0}, {&meeting, 1}};
  auto meet = [](void* argument) {
    auto* seat = static_cast<Seat*>(argument);
    seat->meeting->ids[seat->index] = std::this_thread::get_id();
    ++seat->meeting->running;
    // Spun on rather than a std::barrier, whose wait under Wine now and then never wakes.
    while (seat->meeting->running.load() < 2) std::this_thread::yield();
  };
  bool started[2] = {false, false};
  std::thread::id starters[2];
  auto start = [&](int i) {
    starters[i] = std::this_thread::get_id();
    std::thread thread;
    started[i] = startThread(thread, meet, &seats[i]);
    if (started[i]) {
      thread.join();
    } else {
      ++meeting.running;  // so that the other thread's work does not wait for ever
    }
  };
  std::thread first(start, 0);
  std::thread second(start, 1);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(started[i]);
    EXPECT_NE(meeting.ids[i], starters[i]) << "the work ran on a thread of its own";
  }
}

}  // namespace
}  // namespace varnok::platform
