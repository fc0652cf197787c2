// The real POSIX layer on real files: the whole-file read, which a large file splits between
// two threads, the readying of large blocks, which runs beside the owner's writes, and several
// threads using the layer at once, as conversions of several files at once do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace varnok::platform {
namespace {

constexpr std::uint32_t kMiB = std::uint32_t{1} << 20;

// Large blocks are mapped, and so readied, in every build but AddressSanitizer's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBlocksMapped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBlocksMapped = false;
#else
constexpr bool kBlocksMapped = true;
#endif
#else
constexpr bool kBlocksMapped = true;
#endif

// True when the layer starts helper threads here: the run may use two processors.
bool helpersRun() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 2;
}

// True when a readied block gets a helper that faults its pages in ahead of their first
// touch: the blocks are mapped, helpers run, and the kernel can do it.
bool blocksAreReadied() {
  if (!kBlocksMapped || !helpersRun()) return false;
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool populates = madvise(page, 4096, MADV_POPULATE_WRITE) == 0;
  munmap(page, 4096);
  return populates;
}

// How many of the 4 KiB pages of [start, start + length) are in memory.
std::size_t residentPages(const void* start, std::size_t length) {
  std::vector<unsigned char> pages(length / 4096);
  if (mincore(const_cast<void*>(start), length, pages.data()) != 0) return 0;
  return static_cast<std::size_t>(
      std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; }));
}

// Waits up to 5 seconds for every page of the block to be in memory.
bool becomesResident(const std::uint8_t* block, std::size_t length) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (residentPages(block, length) < length / 4096) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(1000);
  }
  return true;
}

std::vector<std::uint8_t> patternBytes(std::uint32_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

std::string textOf(ErrorCode code) {
  char text[256];
  errorText(code, text, sizeof text);
  return text;
}

// The input opened, or the invalid handle.
FileHandle openedInput(const char* path) {
  FileHandle handle;
  return openInput(path, handle) == 0 ? handle : kInvalidHandle;
}

// All `count` bytes read, or fewer.
std::uint32_t readAll(FileHandle handle, std::uint8_t* buffer, std::uint32_t count) {
  std::uint32_t done = 0;
  static_cast<void>(readExact(handle, buffer, count, done));
  return done;
}

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnok-platform-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }

  void writeFile(const std::vector<std::uint8_t>& bytes) {
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  std::string path_;
};

struct ReadCase {
  const char* name;
  std::uint32_t fileSize;
  std::uint32_t requested;
};

// A request larger than the file stands for a file that shrank after its size was taken: the
// bytes read are those without a gap from the start, and the error says the file ended.
TEST_F(Platform, WholeFileReadGivesTheBytesReadWithoutAGap) {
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
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = patternBytes(c.fileSize, c.fileSize);
    writeFile(bytes);
    const FileHandle handle = openedInput(path_.c_str());
    ASSERT_TRUE(isValid(handle));
    std::vector<std::uint8_t> buffer(c.requested, 0xEE);
    std::uint32_t done = 0;
    const ErrorCode failed = readExact(handle, buffer.data(), c.requested, done);
    closeFile(handle);
    const std::uint32_t expected = c.fileSize < c.requested ? c.fileSize : c.requested;
    EXPECT_EQ(done, expected);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + expected, buffer.begin()))
        << "every byte read stands where it stands in the file";
    if (done < c.requested) {
      EXPECT_EQ(textOf(failed), "The file ended before all of it was read");
    } else {
      EXPECT_EQ(failed, 0u);
    }
  }
}

// The helper that faults a readied block in must never change a byte the main thread wrote,
// whichever of the two reaches a page first.
TEST_F(Platform, ReadyingABlockKeepsWhatIsWrittenMeanwhile) {
  for (const std::uint32_t size : {64 * kMiB, 2 * kMiB, 3 * kMiB + 17, 1000u}) {
    SCOPED_TRACE(size);
    std::uint8_t* block = allocateBlock(size);
    ASSERT_NE(block, nullptr);
    prepareToFill(block, size);
    const std::vector<std::uint8_t> bytes = patternBytes(size, 7);
    std::copy(bytes.begin(), bytes.end(), block);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block));
    releaseBlock(block, size);
  }
}

TEST_F(Platform, ReadIntoAReadiedBlock) {
  const std::uint32_t size = 40 * kMiB + 5;
  const std::vector<std::uint8_t> bytes = patternBytes(size, 3);
  writeFile(bytes);
  const FileHandle handle = openedInput(path_.c_str());
  ASSERT_TRUE(isValid(handle));
  std::uint8_t* block = allocateBlock(size);
  ASSERT_NE(block, nullptr);
  prepareToFill(block, size);
  EXPECT_EQ(readAll(handle, block, size), size);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block));
  releaseBlock(block, size);
  closeFile(handle);
}

// A readied block is faulted in before anyone touches it, round after round: each block's
// helper gives its place back when the block is released.
TEST_F(Platform, ReadyingFaultsABlockInAheadOfItsOwner) {
  if (!blocksAreReadied()) GTEST_SKIP() << "blocks are not readied in this build or here";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::uint8_t* block = allocateBlock(8 * kMiB);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(residentPages(block, 8 * kMiB), 0u) << "a fresh block";
    prepareToFill(block, 8 * kMiB);
    EXPECT_TRUE(becomesResident(block, 8 * kMiB));
    releaseBlock(block, 8 * kMiB);
  }
}

// Blocks released at once, while their helpers still fault them in, more often than the layer
// has helpers for: what was written stays until the release, and a later block is readied as
// before, so every release gave its helper's place back. (A release that did not wait for its
// helper is a race on that place, which the ThreadSanitizer build reports.)
TEST_F(Platform, BlocksReleasedWhileBeingReadied) {
  const std::uint32_t size = 32 * kMiB;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::uint8_t* first = allocateBlock(size);
    std::uint8_t* second = allocateBlock(size);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    prepareToFill(first, size);
    prepareToFill(second, size);
    second[size - 1] = 1;
    first[0] = 2;
    EXPECT_EQ(second[size - 1], 1);
    EXPECT_EQ(first[0], 2);
    releaseBlock(second, size);
    releaseBlock(first, size);
  }
  if (!blocksAreReadied()) return;
  std::uint8_t* later = allocateBlock(8 * kMiB);
  ASSERT_NE(later, nullptr);
  prepareToFill(later, 8 * kMiB);
  EXPECT_TRUE(becomesResident(later, 8 * kMiB)) << "a later block is readied still";
  releaseBlock(later, 8 * kMiB);
}

// --- Several threads at once ------------------------------------------------------------

// Each thread's failing call gives its own error: one thread's failure is not reported as
// another's, whichever of them failed last.
TEST_F(Platform, EachThreadKeepsItsOwnError) {
  writeFile(patternBytes(100, 1));
  std::barrier bothFailed(2);
  std::string missingText;
  std::string shortText;
  std::thread missing([&] {
    FileHandle handle;
    const ErrorCode failed = openInput("/nonexistent/varnok-input.m4a", handle);
    EXPECT_FALSE(isValid(handle));
    bothFailed.arrive_and_wait();
    missingText = textOf(failed);
  });
  std::thread shortRead([&] {
    const FileHandle handle = openedInput(path_.c_str());
    std::vector<std::uint8_t> buffer(1000);
    std::uint32_t done = 0;
    const ErrorCode failed = readExact(handle, buffer.data(), 1000, done);
    EXPECT_EQ(done, 100u);
    closeFile(handle);
    bothFailed.arrive_and_wait();
    shortText = textOf(failed);
  });
  missing.join();
  shortRead.join();
  EXPECT_EQ(missingText, "No such file or directory");
  EXPECT_EQ(shortText, "The file ended before all of it was read");
}

struct Latch {
  std::atomic<bool> open{false};
};

void waitForLatch(void* argument) {
  auto* latch = static_cast<Latch*>(argument);
  while (!latch->open.load()) std::this_thread::yield();
}

// runBeside() has one piece of work running for each calling thread, not one for the process:
// the second thread's work starts while the first's still runs.
TEST_F(Platform, EachThreadRunsItsOwnWorkBeside) {
  if (!helpersRun()) GTEST_SKIP() << "one processor: nothing runs beside";
  Latch latch;
  std::barrier bothAsked(2);
  bool started[2] = {false, false};
  auto useBeside = [&](int i) {
    started[i] = runBeside(waitForLatch, &latch);
    bothAsked.arrive_and_wait();
    latch.open = true;
    if (started[i]) finishBeside();
  };
  std::thread first(useBeside, 0);
  std::thread second(useBeside, 1);
  first.join();
  second.join();
  EXPECT_TRUE(started[0]);
  EXPECT_TRUE(started[1]);
}

// Four threads each read their own file into a readied block, the reads split between two
// threads each, all at once: every block holds its own file's bytes.
TEST_F(Platform, SeveralThreadsReadIntoReadiedBlocksAtOnce) {
  constexpr int kThreads = 4;
  const std::uint32_t size = 17 * kMiB + 3;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads; ++i) {
    paths.push_back(path_ + "-" + std::to_string(i));
    const std::vector<std::uint8_t> bytes = patternBytes(size, static_cast<std::uint32_t>(i));
    const int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  std::barrier allReady(kThreads);
  bool same[kThreads] = {};
  auto readOne = [&](int i) {
    const std::vector<std::uint8_t> bytes = patternBytes(size, static_cast<std::uint32_t>(i));
    const FileHandle handle = openedInput(paths[static_cast<std::size_t>(i)].c_str());
    std::uint8_t* block = allocateBlock(size);
    allReady.arrive_and_wait();
    if (block == nullptr || !isValid(handle)) return;
    prepareToFill(block, size);
    same[i] = readAll(handle, block, size) == size && std::equal(bytes.begin(), bytes.end(), block);
    releaseBlock(block, size);
    closeFile(handle);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(readOne, i);
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(same[i]) << "thread " << i;
    unlink(paths[static_cast<std::size_t>(i)].c_str());
  }
}

// Lines written to standard output by several threads at once come out whole, each once.
TEST_F(Platform, StandardOutputFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open(path_.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  close(file);
  auto writeLines = [](int i) {
    for (int n = 0; n < kLines; ++n) {
      const std::string line = "thread " + std::to_string(i) + " line " + std::to_string(n) + "\n";
      writeStdout(line.data(), line.size());
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(writeLines, i);
  for (std::thread& t : threads) t.join();
  flushStdout();
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::vector<int> next(kThreads, 0);
  std::string text;
  {
    const int in = open(path_.c_str(), O_RDONLY);
    char chunk[1 << 16];
    for (ssize_t n; (n = read(in, chunk, sizeof chunk)) > 0;) text.append(chunk, std::size_t(n));
    close(in);
  }
  std::size_t at = 0;
  int lines = 0;
  bool inOrder = true;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line cut short at the end";
    const std::string line = text.substr(at, end - at);
    int i = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &i, &n), 2) << line;
    ASSERT_TRUE(i >= 0 && i < kThreads) << line;
    if (n != next[static_cast<std::size_t>(i)]++) inOrder = false;
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_TRUE(inOrder) << "each thread's lines once each, in its order";
}

}  // namespace
}  // namespace varnok::platform
