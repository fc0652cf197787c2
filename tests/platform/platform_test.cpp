// The real POSIX layer on real files, beyond what every layer does (conformance_test.cpp): the
// readying of large blocks, which runs beside the owner's writes, what a started thread begins
// with, several threads using the layer at once, as conversions of several files at once do,
// and the patch's lock and its read-only files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sanitizers.h"

namespace varnok::platform {
namespace {

constexpr std::uint32_t kMiB = std::uint32_t{1} << 20;

// Large blocks are mapped, and so readied, in every build but AddressSanitizer's.
constexpr bool kBlocksMapped = !kAddressSanitizer;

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

// The input of a run of one file opened, or a File that holds none.
File openedInput(const char* path) {
  OpenFlags flags;
  flags.exclusive = true;
  Expected<File> input = openFile(path, Disposition::read, flags);
  return std::move(*input);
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

// The helper that faults a readied block in must never change a byte the main thread wrote,
// whichever of the two reaches a page first.
TEST_F(Platform, ReadyingABlockKeepsWhatIsWrittenMeanwhile) {
  for (const std::uint32_t size : {64 * kMiB, 2 * kMiB, 3 * kMiB + 17, 1000u}) {
    SCOPED_TRACE(size);
    std::uint8_t* block = allocateBlock(size);
    ASSERT_NE(block, nullptr);
    prepareToFill(block, size, Helper::ifProcessors);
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
  const File input = openedInput(path_.c_str());
  ASSERT_TRUE(input.isOpen());
  std::uint8_t* block = allocateBlock(size);
  ASSERT_NE(block, nullptr);
  prepareToFill(block, size, Helper::ifProcessors);
  EXPECT_FALSE(readWhole(input, block, size, Helper::ifProcessors));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block));
  releaseBlock(block, size);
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
    prepareToFill(block, 8 * kMiB, Helper::ifProcessors);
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
    prepareToFill(first, size, Helper::ifProcessors);
    prepareToFill(second, size, Helper::ifProcessors);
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
  prepareToFill(later, 8 * kMiB, Helper::ifProcessors);
  EXPECT_TRUE(becomesResident(later, 8 * kMiB)) << "a later block is readied still";
  releaseBlock(later, 8 * kMiB);
}

// --- Threads ------------------------------------------------------------------------------

struct Started {
  bool signalsBlocked = false;  // every signal the thread can block was blocked in it
  std::size_t stack = 0;        // the thread's stack, in bytes
};

// Notes what its thread started with.
void look(void* argument) {
  auto* started = static_cast<Started*>(argument);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  started->signalsBlocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                            sigismember(&mask, SIGPIPE) == 1 && sigismember(&mask, SIGUSR1) == 1;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &started->stack);
    pthread_attr_destroy(&attributes);
  }
}

// A started thread begins with every signal blocked and the small stack, while the threads
// that started it keep their own signal mask. (That the threads run at once, each started by
// a thread of its own, every layer shows: conformance_test.cpp.)
TEST_F(Platform, AStartedThreadBeginsWithEverySignalBlockedAndASmallStack) {
  Started started[2];
  bool ok[2] = {false, false};
  bool maskKept[2] = {false, false};
  auto start = [&](int i) {
    sigset_t before;
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    std::thread thread;
    ok[i] = startThread(thread, look, &started[i]);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    maskKept[i] = sigismember(&after, SIGINT) == sigismember(&before, SIGINT) &&
                  sigismember(&after, SIGTERM) == sigismember(&before, SIGTERM);
    if (ok[i]) thread.join();
  };
  std::thread first(start, 0);
  std::thread second(start, 1);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ok[i]);
    EXPECT_TRUE(started[i].signalsBlocked);
    EXPECT_TRUE(maskKept[i]) << "the starter's own mask is given back";
    // 512 KiB as set, which the C library may round to its pages: never the 8 MiB default
    // (which ThreadSanitizer's build keeps, as its record of a thread needs more).
    if (!kThreadSanitizer) {
      EXPECT_GE(started[i].stack, std::size_t{512} << 10);
      EXPECT_LT(started[i].stack, std::size_t{1} << 20);
    }
  }
}

void noteRun(void* argument) { *static_cast<bool*>(argument) = true; }

// Where the system has no thread to give (here: no address space left for its stack), the
// start answers false, runs nothing, and leaves the caller's signal mask as it was. Done in a
// fresh run of this program, whose address space alone is limited and which has no stacks of
// ended threads kept for reuse.
TEST_F(Platform, AStartWithNoThreadToBeHadIsRefused) {
  if (kAddressSanitizer || kThreadSanitizer) {
    GTEST_SKIP() << "the sanitizers' own thread records cannot be had under the limit either";
  }
  if (std::getenv("VARNOK_START_UNDER_LIMIT") != nullptr) {
    // Room on the heap for the thread's small record, then no new mapping at all.
    std::free(std::malloc(64 << 10));
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlimit limit{static_cast<rlim_t>(pages) * 4096, RLIM_INFINITY};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    sigset_t before;
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    bool ran = false;
    std::thread thread;
    const bool started = startThread(thread, noteRun, &ran);
    if (started) thread.join();
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    const bool maskKept = sigismember(&after, SIGINT) == sigismember(&before, SIGINT);
    _exit(started ? 11 : ran ? 12 : thread.joinable() ? 13 : maskKept ? 0 : 14);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VARNOK_START_UNDER_LIMIT", "1", 1);
    char program[] = "platform_tests";
    char filter[] = "--gtest_filter=Platform.AStartWithNoThreadToBeHadIsRefused";
    char* arguments[] = {program, filter, nullptr};
    execv("/proc/self/exe", arguments);
    _exit(15);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set; 11: started; 12: ran; 13: a thread "
                                       "held; 14: the mask changed; 15: not run";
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
    const File input = openedInput(paths[static_cast<std::size_t>(i)].c_str());
    std::uint8_t* block = allocateBlock(size);
    allReady.arrive_and_wait();
    if (block == nullptr || !input.isOpen()) return;
    prepareToFill(block, size, Helper::ifProcessors);
    same[i] = !readWhole(input, block, size, Helper::ifProcessors) &&
              std::equal(bytes.begin(), bytes.end(), block);
    releaseBlock(block, size);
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

// The patch's opening gives a handle only for the planned file; where the system tells no
// identity, the volume, size and modification time stand for it.
TEST(PlannedFile, TheIdentityOrWhereNoneIsToldTheSizeAndTime) {
  FileStatus planned;
  planned.kind = EntryKind::file;
  planned.device = 7;
  planned.inode = 42;
  planned.size = 1000;
  planned.modified = {1700000000, 5};
  const auto with = [&](auto change) {
    FileStatus status = planned;
    change(status);
    return status;
  };
  const auto unknown = [](FileStatus& s) { s.inode = 0; };
  FileStatus unknownPlanned = planned;
  unknown(unknownPlanned);
  const struct {
    const char* name;
    FileStatus now;
    const FileStatus& planned;
    bool same;
  } cases[] = {
      {"the same file", planned, planned, true},
      {"the same file, written since (the caller compares times)",
       with([](FileStatus& s) { s.modified.seconds += 1; }), planned, true},
      {"another inode", with([](FileStatus& s) { s.inode = 43; }), planned, false},
      {"another device", with([](FileStatus& s) { s.device = 8; }), planned, false},
      {"no regular file", with([](FileStatus& s) { s.kind = EntryKind::other; }), planned, false},
      {"no identity told, same size and time", unknownPlanned, unknownPlanned, true},
      {"no identity told, another time",
       with([&](FileStatus& s) { unknown(s), s.modified.nanoseconds = 6; }), unknownPlanned, false},
      {"no identity told, another size", with([&](FileStatus& s) { unknown(s), s.size = 999; }),
       unknownPlanned, false},
      {"no identity told, another volume", with([&](FileStatus& s) { unknown(s), s.device = 8; }),
       unknownPlanned, false},
      {"an identity told for one only", planned, unknownPlanned, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPlannedFile(c.now, c.planned), c.same);
  }
}

TEST_F(Platform, APatchOpensOnlyThePlannedFileAndWaitsForAnotherPatchsLock) {
  writeFile(std::vector<std::uint8_t>(64, 'a'));
  FileStatus planned;
  ASSERT_FALSE(pathStatus(path_.c_str(), planned));
  OpenFlags flags;
  flags.planned = &planned;
  Expected<File> first = openFile(path_.c_str(), Disposition::patch, flags);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->isOpen());
  const Expected<bool> lock = lockForPatch(*first);
  ASSERT_TRUE(lock.ok());
  EXPECT_FALSE(*lock);

  // A second patch waits for the first one's lock, and has it once the first is closed.
  Expected<File> second = openFile(path_.c_str(), Disposition::patch, flags);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->isOpen());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    static_cast<void>(first->close());
  });
  const auto start = std::chrono::steady_clock::now();
  const Expected<bool> waitedFor = lockForPatch(*second);
  const auto waited = std::chrono::steady_clock::now() - start;
  closer.join();
  ASSERT_TRUE(waitedFor.ok());
  EXPECT_FALSE(*waitedFor);
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(second->close());

  // Another file under the name: no File, and nothing of it changed.
  char other[] = "/tmp/varnok-platform-other-XXXXXX";
  const int fd = mkstemp(other);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(rename(other, path_.c_str()), 0);
  const Expected<File> none = openFile(path_.c_str(), Disposition::patch, flags);
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none->isOpen());
}

// A read-only file of the caller's own is written through a handle opened from a proven one,
// and is read-only again as soon as that handle is open. Run as another user than root, for
// whom the bits would not bind.
TEST_F(Platform, AReadOnlyFileIsReadOnlyAgainWhileItsPatchWrites) {
  constexpr uid_t kUser = 65534;
  char folder[] = "/tmp/varnok-platform-ro-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string song = std::string(folder) + "/song.m4a";
  {
    const int fd = open(song.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcdefgh", 8), 8);
    close(fd);
  }
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(folder, kUser, kUser), 0);
    ASSERT_EQ(chown(song.c_str(), kUser, kUser), 0);
  }
  // 0: all held; otherwise the number of the check that failed.
  const auto patch = [&]() -> int {
    FileStatus planned;
    if (pathStatus(song.c_str(), planned)) return 1;
    OpenFlags flags;
    flags.planned = &planned;
    Expected<File> file = openFile(song.c_str(), Disposition::patch, flags);
    if (!file.ok() || !file->isOpen()) return 2;
    struct stat now {};
    if (stat(song.c_str(), &now) != 0 || (now.st_mode & 07777) != 0444) return 3;
    const std::uint8_t free[4] = {'f', 'r', 'e', 'e'};
    if (writeAll(*file, free, 4, 4) || flush(*file, Flush::data)) return 4;
    if (restoreMode(*file, 0444) || file->close()) return 5;
    return 0;
  };
  int result = -1;
  if (root) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(9);
      _exit(patch());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    result = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  } else {
    result = patch();
  }
  EXPECT_EQ(result, 0);
  char bytes[9] = {};
  const int fd = open(song.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, bytes, 8), 8);
  close(fd);
  EXPECT_STREQ(bytes, "abcdfree");
  struct stat after {};
  ASSERT_EQ(stat(song.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
  unlink(song.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace varnok::platform
