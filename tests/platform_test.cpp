// The real POSIX layer on real files: the whole-file read, which a large file splits between
// two threads, and the readying of large blocks, which runs beside the main thread's writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace varnok::platform {
namespace {

constexpr std::uint32_t kMiB = std::uint32_t{1} << 20;

std::vector<std::uint8_t> patternBytes(std::uint32_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

std::string errorText() {
  char text[256];
  systemErrorText(text, sizeof text);
  return text;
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
    const FileHandle handle = openInput(path_.c_str());
    ASSERT_TRUE(isValid(handle));
    std::vector<std::uint8_t> buffer(c.requested, 0xEE);
    const std::uint32_t done = readExact(handle, buffer.data(), c.requested);
    closeFile(handle);
    const std::uint32_t expected = c.fileSize < c.requested ? c.fileSize : c.requested;
    EXPECT_EQ(done, expected);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + expected, buffer.begin()))
        << "every byte read stands where it stands in the file";
    if (done < c.requested) {
      EXPECT_EQ(errorText(), "The file ended before all of it was read\n");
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
    readyBlock(block, size);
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
  const FileHandle handle = openInput(path_.c_str());
  ASSERT_TRUE(isValid(handle));
  std::uint8_t* block = allocateBlock(size);
  ASSERT_NE(block, nullptr);
  readyBlock(block, size);
  EXPECT_EQ(readExact(handle, block, size), size);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block));
  releaseBlock(block, size);
  closeFile(handle);
}

// A block released at once waits for its helper; a second pair of blocks gets helpers again.
TEST_F(Platform, BlocksReleasedWhileBeingReadied) {
  for (int round = 0; round < 3; ++round) {
    std::uint8_t* first = allocateBlock(32 * kMiB);
    std::uint8_t* second = allocateBlock(32 * kMiB);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    readyBlock(first, 32 * kMiB);
    readyBlock(second, 32 * kMiB);
    second[32 * kMiB - 1] = 1;
    releaseBlock(second, 32 * kMiB);
    releaseBlock(first, 32 * kMiB);
  }
}

}  // namespace
}  // namespace varnok::platform
