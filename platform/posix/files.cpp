// Files on POSIX systems: the input and the output of a run of one file, their reads and
// writes.
//
// "No sharing" is an exclusive, non-blocking flock() held from open to close. flock()
// locks belong to an open file description, so a second open of the same file conflicts
// even inside this process: that is what stops the output step from replacing the input,
// whatever path (a symlink, a hard link) names it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/posix/errors.h"
#include "platform/posix/threads.h"

namespace varnok::platform {
namespace {

int fdOf(FileHandle handle) { return static_cast<int>(handle.native); }

ErrorCode lastError() { return static_cast<ErrorCode>(errno); }

// The input that this thread holds open, so that its output step can refuse the same file
// without relying on the lock alone (a file system without flock() support takes any lock).
struct HeldInput {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};
thread_local HeldInput heldInput;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isHeldInput(const struct stat& info) {
  return heldInput.fd >= 0 && info.st_dev == heldInput.device && info.st_ino == heldInput.inode;
}

// True when `info` is the regular file that standard output or standard error writes to
// (`varnok in out > out`): replacing it would empty the file under the trace, which then
// overwrites the converted bytes. A device (a terminal, /dev/null) is no such conflict.
bool isOwnStandardStream(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && sameFile(stream, info)) return true;
  }
  return false;
}

bool lockExclusive(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  // A file system without flock() support still opens; only a conflicting holder refuses.
  return errno != EWOULDBLOCK;
}

bool clearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

ErrorCode openInput(const char* path, FileHandle& handle) {
  handle = kInvalidHandle;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return lastError();
  struct stat info;
  ErrorCode code = 0;
  if (fstat(fd, &info) != 0) {
    code = lastError();
  } else if (S_ISDIR(info.st_mode)) {
    code = EISDIR;
  } else if (!lockExclusive(fd)) {
    code = posix::kSharingViolation;
  }
  if (code != 0) {
    close(fd);
    return code;
  }
  heldInput = HeldInput{fd, info.st_dev, info.st_ino};
  handle = FileHandle{std::intptr_t{fd}};
  return 0;
}

ErrorCode createOutput(const char* path, bool replace, FileHandle& handle) {
  handle = kInvalidHandle;
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (replace ? 0 : O_EXCL);
  const int fd = open(path, flags, 0666);
  if (fd < 0) return lastError();
  struct stat info;
  ErrorCode code = 0;
  if (fstat(fd, &info) != 0) {
    code = lastError();
  } else if (isHeldInput(info) || isOwnStandardStream(info) || !lockExclusive(fd)) {
    code = posix::kSharingViolation;
  } else if (replace && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    // Emptied only now that it is known to be nobody else's; a device is written as it is.
    code = lastError();
  } else if (!clearNonBlocking(fd)) {
    code = lastError();
  }
  if (code == 0) {
    handle = FileHandle{std::intptr_t{fd}};
    return 0;
  }
  // A file that this call created itself is removed again, if the name still leads to it.
  struct stat named;
  if (!replace && lstat(path, &named) == 0 && fstat(fd, &info) == 0 && sameFile(named, info)) {
    unlink(path);
  }
  close(fd);
  return code;
}

ErrorCode fileSize(FileHandle handle, std::uint64_t& size) {
  struct stat info;
  if (fstat(fdOf(handle), &info) != 0) return lastError();
  if (!S_ISREG(info.st_mode)) return posix::kNotRegular;
  size = static_cast<std::uint64_t>(info.st_size);
  return 0;
}

namespace {

// Carries out one request for `count` bytes in as many calls of `step` (read or write) as it
// takes, counting the bytes moved in `done`. A call that moves nothing ends the request with
// `endCode` as its failure.
template <typename Step>
ErrorCode moveAll(Step step, std::uint32_t count, ErrorCode endCode, std::uint32_t& done) {
  done = 0;
  while (done < count) {
    const ssize_t n = step(done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return endCode;
    done += static_cast<std::uint32_t>(n);
  }
  return 0;
}

// Reads bytes `from` to `from + count` of the file into the same place of `buffer`.
ErrorCode readPart(int fd, std::uint8_t* buffer, std::uint32_t from, std::uint32_t count,
                   std::uint32_t& done) {
  return moveAll(
      [&](std::uint32_t at, std::uint32_t n) {
        return pread(fd, buffer + from + at, n, static_cast<off_t>(from) + at);
      },
      count, posix::kShortRead, done);
}

// The second half of a large read, done by a helper beside the caller's read of the first:
// page faults and copying from the page cache then run on two processors.
struct FarHalf {
  int fd;
  std::uint8_t* buffer;
  std::uint32_t from;
  std::uint32_t count;
  std::uint32_t done = 0;
  ErrorCode failure = 0;
};

void readFarHalf(void* argument) {
  auto* half = static_cast<FarHalf*>(argument);
  half->failure = readPart(half->fd, half->buffer, half->from, half->count, half->done);
}

constexpr std::uint32_t kSplitReadFrom = std::uint32_t{16} << 20;

}  // namespace

ErrorCode readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count,
                    std::uint32_t& done) {
  if (count >= kSplitReadFrom) {
    const std::uint32_t split = (count / 2) & ~((std::uint32_t{2} << 20) - 1);
    FarHalf far{fdOf(handle), buffer, split, count - split, 0, 0};
    posix::Helper helper;
    if (posix::startHelper(helper, readFarHalf, &far)) {
      const ErrorCode nearFailure = readPart(fdOf(handle), buffer, 0, split, done);
      posix::joinHelper(helper);
      // The bytes read are those read without a gap from the start.
      if (nearFailure != 0) return nearFailure;
      done = split + far.done;
      return far.failure;
    }
  }
  return readPart(fdOf(handle), buffer, 0, count, done);
}

ErrorCode writeExact(FileHandle handle, const std::uint8_t* data, std::uint32_t count,
                     std::uint32_t& done) {
  return moveAll(
      [&](std::uint32_t at, std::uint32_t n) { return write(fdOf(handle), data + at, n); }, count,
      posix::kShortWrite, done);
}

void closeFile(FileHandle handle) {
  if (!isValid(handle)) return;
  if (heldInput.fd == fdOf(handle)) heldInput = HeldInput{};
  close(fdOf(handle));
}

ErrorCode finishOutput(FileHandle handle) {
  if (!isValid(handle)) return 0;
  // Linux closes the descriptor even when close() fails, also on EINTR: it is never retried.
  return close(fdOf(handle)) == 0 ? 0 : lastError();
}

namespace posix {

const char* ownErrorText(ErrorCode code) {
  switch (code) {
    case kSharingViolation:
      return "The file is in use by another process";
    case kNotRegular:
      return "Not a regular file";
    case kShortRead:
      return "The file ended before all of it was read";
    case kShortWrite:
      return "The device took no more bytes";
    default:
      return nullptr;
  }
}

}  // namespace posix

}  // namespace varnok::platform
