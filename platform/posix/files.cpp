// Files on POSIX systems: the input and the output, their reads and writes, and the recorded
// error with its text.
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
#include "platform/posix/threads.h"

namespace varnok::platform {
namespace {

int fdOf(FileHandle handle) { return static_cast<int>(handle.native); }

// The error that the last failing call of this thread recorded: an errno value, or one of
// this layer's own texts where the system set no code. Each thread converting a file has
// its own.
thread_local int lastErrno = 0;
thread_local const char* lastOwnText = nullptr;

constexpr const char* kSharingViolation = "The file is in use by another process";
constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kShortRead = "The file ended before all of it was read";
constexpr const char* kShortWrite = "The device took no more bytes";

void recordErrno(int code) {
  lastErrno = code;
  lastOwnText = nullptr;
}

void recordText(const char* text) {
  lastErrno = 0;
  lastOwnText = text;
}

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

FileHandle openInput(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    recordErrno(errno);
    return kInvalidHandle;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    recordErrno(errno);
    close(fd);
    return kInvalidHandle;
  }
  if (S_ISDIR(info.st_mode)) {
    recordErrno(EISDIR);
    close(fd);
    return kInvalidHandle;
  }
  if (!lockExclusive(fd)) {
    recordText(kSharingViolation);
    close(fd);
    return kInvalidHandle;
  }
  heldInput = HeldInput{fd, info.st_dev, info.st_ino};
  return FileHandle{std::intptr_t{fd}};
}

CreateResult createOutput(const char* path, bool replace, FileHandle& handle) {
  handle = kInvalidHandle;
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (replace ? 0 : O_EXCL);
  const int fd = open(path, flags, 0666);
  if (fd < 0) {
    const int code = errno;
    recordErrno(code);
    return (!replace && code == EEXIST) ? CreateResult::exists : CreateResult::failed;
  }
  struct stat info;
  bool ready = fstat(fd, &info) == 0;
  if (!ready) {
    recordErrno(errno);
  } else if (isHeldInput(info) || isOwnStandardStream(info) || !lockExclusive(fd)) {
    recordText(kSharingViolation);
    ready = false;
  } else if (replace && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    // Emptied only now that it is known to be nobody else's; a device is written as it is.
    recordErrno(errno);
    ready = false;
  } else if (!clearNonBlocking(fd)) {
    recordErrno(errno);
    ready = false;
  }
  if (ready) {
    handle = FileHandle{std::intptr_t{fd}};
    return CreateResult::created;
  }
  // A file that this call created itself is removed again, if the name still leads to it.
  struct stat named;
  if (!replace && lstat(path, &named) == 0 && fstat(fd, &info) == 0 && sameFile(named, info)) {
    unlink(path);
  }
  close(fd);
  return CreateResult::failed;
}

bool fileSize(FileHandle handle, std::uint64_t& size) {
  struct stat info;
  if (fstat(fdOf(handle), &info) != 0) {
    recordErrno(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    recordText(kNotRegular);
    return false;
  }
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

namespace {

// What ended a request early: an errno value, or this layer's own text.
struct Failure {
  int code = 0;
  const char* text = nullptr;
};

void record(const Failure& failure) {
  if (failure.text != nullptr) {
    recordText(failure.text);
  } else {
    recordErrno(failure.code);
  }
}

// Carries out one request for `count` bytes in as many calls of `step` (read or write) as it
// takes. A call that moves nothing ends the request with `endText` as its failure.
template <typename Step>
std::uint32_t moveAll(Step step, std::uint32_t count, const char* endText, Failure& failure) {
  std::uint32_t done = 0;
  while (done < count) {
    const ssize_t n = step(done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Failure{errno, nullptr};
      break;
    }
    if (n == 0) {
      failure = Failure{0, endText};
      break;
    }
    done += static_cast<std::uint32_t>(n);
  }
  return done;
}

// Reads bytes `from` to `from + count` of the file into the same place of `buffer`.
std::uint32_t readPart(int fd, std::uint8_t* buffer, std::uint32_t from, std::uint32_t count,
                       Failure& failure) {
  return moveAll(
      [&](std::uint32_t at, std::uint32_t n) {
        return pread(fd, buffer + from + at, n, static_cast<off_t>(from) + at);
      },
      count, kShortRead, failure);
}

// The second half of a large read, done by a helper beside the caller's read of the first:
// page faults and copying from the page cache then run on two processors.
struct FarHalf {
  int fd;
  std::uint8_t* buffer;
  std::uint32_t from;
  std::uint32_t count;
  std::uint32_t done = 0;
  Failure failure;
};

void readFarHalf(void* argument) {
  auto* half = static_cast<FarHalf*>(argument);
  half->done = readPart(half->fd, half->buffer, half->from, half->count, half->failure);
}

constexpr std::uint32_t kSplitReadFrom = std::uint32_t{16} << 20;

}  // namespace

std::uint32_t readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count) {
  Failure failure;
  if (count >= kSplitReadFrom) {
    const std::uint32_t split = (count / 2) & ~((std::uint32_t{2} << 20) - 1);
    FarHalf far{fdOf(handle), buffer, split, count - split, 0, Failure{}};
    posix::Helper helper;
    if (posix::startHelper(helper, readFarHalf, &far)) {
      const std::uint32_t near = readPart(fdOf(handle), buffer, 0, split, failure);
      posix::joinHelper(helper);
      // The bytes read are those read without a gap from the start.
      if (near < split) {
        record(failure);
        return near;
      }
      if (far.done < far.count) record(far.failure);
      return split + far.done;
    }
  }
  const std::uint32_t done = readPart(fdOf(handle), buffer, 0, count, failure);
  if (done < count) record(failure);
  return done;
}

std::uint32_t writeExact(FileHandle handle, const std::uint8_t* data, std::uint32_t count) {
  Failure failure;
  const std::uint32_t done =
      moveAll([&](std::uint32_t at, std::uint32_t n) { return write(fdOf(handle), data + at, n); },
              count, kShortWrite, failure);
  if (done < count) record(failure);
  return done;
}

void closeFile(FileHandle handle) {
  if (!isValid(handle)) return;
  if (heldInput.fd == fdOf(handle)) heldInput = HeldInput{};
  close(fdOf(handle));
}

bool finishOutput(FileHandle handle) {
  if (!isValid(handle)) return true;
  // Linux closes the descriptor even when close() fails, also on EINTR: it is never retried.
  if (close(fdOf(handle)) == 0) return true;
  recordErrno(errno);
  return false;
}

namespace {

// The text of strerror_r() in both of its forms: the GNU one answers a text, the POSIX one
// fills `scratch` and answers 0. (strerror() itself may share one buffer among threads.)
[[maybe_unused]] const char* errorText(const char* given, const char* /*scratch*/) { return given; }
[[maybe_unused]] const char* errorText(int result, const char* scratch) {
  return result == 0 ? scratch : "Unknown error";
}

}  // namespace

void systemErrorText(char* buffer, std::size_t capacity) {
  if (capacity == 0) return;
  char scratch[256];
  const char* text = lastOwnText != nullptr
                         ? lastOwnText
                         : errorText(strerror_r(lastErrno, scratch, sizeof scratch), scratch);
  std::size_t length = std::strlen(text);
  // Room for the line break and the terminator; a text that does not fit is cut.
  if (length + 2 > capacity) length = capacity >= 2 ? capacity - 2 : 0;
  std::memcpy(buffer, text, length);
  if (capacity >= 2) buffer[length++] = '\n';
  buffer[length] = '\0';
}

}  // namespace varnok::platform
