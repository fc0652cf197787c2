// Loaded into the real binary with LD_PRELOAD, to fail calls that no local file system fails
// on demand, each on a file whose name asks for it:
//   - close() of "*close-fails*": the descriptor is closed, then EDQUOT is answered, as a
//     quota or network file system reports a write it could not keep;
//   - flock() on "*lock-fails*": EWOULDBLOCK, as when another process takes the lock
//     between the file's creation and the run's own lock.
// And, set by the environment, to watch and stop the calls that change files: each opening
// of a file for writing, write to a regular file, flush, change of times or permission bits,
// and rename or link is a "step", counted from 1 in the order the process makes them.
//   - VARNOK_SHIM_LOG=FILE: each step is appended to FILE as one line: "open-write",
//     "write OFFSET LENGTH" (OFFSET -1 for a write at the file position), "fdatasync",
//     "fsync", "futimens", "fchmod MODE" (octal), "lock" (an open-file-description lock
//     taken), "rename" or "link";
//   - VARNOK_SHIM_FAIL=N: step N is not made and fails with EIO;
//   - VARNOK_SHIM_KILL=N: the process is killed with SIGKILL in the Nth write, as a crash
//     would end it: where a kill can cut a write, at a page boundary, so the write makes the
//     whole 4096-byte pages of its first half (nothing of a write of under two pages);
//   - VARNOK_SHIM_CHANGE=OFFSET: a file opened for writing is changed first, as if by
//     another program: its byte at OFFSET is inverted, and its times are put back; with
//     VARNOK_SHIM_CHANGE_ONCE set, only the first file so opened;
//   - VARNOK_SHIM_REWRITE_AT=N with VARNOK_SHIM_REWRITE_WITH=FILE: before step N is made,
//     the file of that step (a write, flush, change of times or bits) becomes FILE's bytes,
//     written through another descriptor, as a tagger that takes no lock saves it;
//   - VARNOK_SHIM_SWAP_AT=N with VARNOK_SHIM_SWAP_NAME=PATH and VARNOK_SHIM_SWAP_TARGET=TO:
//     before step N is made, PATH is renamed to PATH.swapped and a symbolic link to TO takes
//     its name, as another user of a shared folder may do at any moment;
//     With VARNOK_SHIM_SWAP_ON_OPEN=1 instead, the swap is made just before the first opening
//     of PATH (given as the run names it), whatever that opening is for;
//   - VARNOK_SHIM_PAUSE_AT=N with VARNOK_SHIM_PAUSE_MS=MS: step N is made MS milliseconds
//     late, after it is logged, so that another process can act meanwhile;
//   - VARNOK_SHIM_INTERRUPT=N: before step N is made, the process's own SIGINT handler runs
//     on the thread that makes it, as if Ctrl+C had been pressed at that very moment.
// And VARNOK_SHIM_HOLD=TEXT: an opening of a file whose path contains TEXT waits until the
// process writes to standard error again (at most 10 s), so that what the run shows while a
// file is under way can be seen at a moment of the test's choosing.
// And VARNOK_SHIM_AWAIT_OUTPUT=TEXT: an opening of a path containing TEXT (a folder the walk
// lists, a file in it) waits until the process has written to standard output, and fails with
// ETIMEDOUT when it has not within 10 s: a run that prints nothing before it gets there
// fails there.
// And VARNOK_SHIM_SLOW_FOLDERS=MS: each opening of a folder takes MS milliseconds more, as on
// a slow network share.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

bool named(int fd, const char* marker) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return strstr(path, marker) != nullptr;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

long setting(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? 0 : strtol(value, nullptr, 10);
}

std::atomic<long> steps{0};
std::atomic<long> writes{0};

// Runs the SIGINT handler that the process installed, if any, here and now.
void interruptHere() {
  struct sigaction action;
  if (sigaction(SIGINT, nullptr, &action) != 0) return;
  if ((action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler != SIG_DFL &&
      action.sa_handler != SIG_IGN) {
    action.sa_handler(SIGINT);
  }
}

// The file of descriptor `fd` becomes the bytes of the file `from`, through a descriptor of
// its own, and ends where they end.
void rewriteWith(int fd, const char* from) {
  static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
  static const auto realClose = next<int (*)(int)>("close");
  static const auto realPwrite = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int source = realOpen(from, O_RDONLY | O_CLOEXEC);
  const int target = realOpen(self, O_WRONLY | O_CLOEXEC);
  if (source >= 0 && target >= 0) {
    char buffer[65536];
    off_t at = 0;
    for (ssize_t n; (n = read(source, buffer, sizeof buffer)) > 0; at += n) {
      if (realPwrite(target, buffer, static_cast<size_t>(n), at) != n) break;
    }
    if (ftruncate(target, at) != 0) at = 0;
  }
  if (source >= 0) realClose(source);
  if (target >= 0) realClose(target);
}

// Puts a symbolic link to `target` in the place of `name`, which keeps its file aside.
void swapForLink(const char* name, const char* target) {
  char aside[PATH_MAX];
  snprintf(aside, sizeof aside, "%s.swapped", name);
  if (rename(name, aside) == 0 && symlink(target, name) != 0) rename(aside, name);
}

// The swap of VARNOK_SHIM_SWAP_ON_OPEN, before the first opening of the name.
void swapOnOpen(const char* path) {
  static std::atomic<bool> swapped{false};
  const char* name = getenv("VARNOK_SHIM_SWAP_NAME");
  const char* target = getenv("VARNOK_SHIM_SWAP_TARGET");
  if (getenv("VARNOK_SHIM_SWAP_ON_OPEN") == nullptr || name == nullptr || target == nullptr) {
    return;
  }
  // The name as the test gives it (absolute) or as the run opens it (below its folder).
  const size_t nameLength = strlen(name);
  const size_t pathLength = strlen(path);
  const bool same = strcmp(path, name) == 0 ||
                    (pathLength < nameLength && name[nameLength - pathLength - 1] == '/' &&
                     strcmp(name + nameLength - pathLength, path) == 0);
  if (!same || swapped.exchange(true)) return;
  swapForLink(name, target);
}

// What the settings make happen before step `n` (of descriptor `fd`, -1 for none) is made.
void beforeStep(long n, int fd) {
  if (n == setting("VARNOK_SHIM_SWAP_AT")) {
    const char* name = getenv("VARNOK_SHIM_SWAP_NAME");
    const char* target = getenv("VARNOK_SHIM_SWAP_TARGET");
    if (name != nullptr && target != nullptr) swapForLink(name, target);
  }
  if (n == setting("VARNOK_SHIM_REWRITE_AT") && fd >= 0) {
    if (const char* from = getenv("VARNOK_SHIM_REWRITE_WITH")) rewriteWith(fd, from);
  }
  if (n == setting("VARNOK_SHIM_PAUSE_AT"))
    usleep(static_cast<useconds_t>(setting("VARNOK_SHIM_PAUSE_MS") * 1000));
}

// Counts a step (of descriptor `fd`, -1 for none) and logs it; false when the step is to
// fail.
bool step(int fd, const char* format, ...) {
  const long n = ++steps;
  if (n == setting("VARNOK_SHIM_INTERRUPT")) interruptHere();
  if (const char* log = getenv("VARNOK_SHIM_LOG")) {
    char line[128];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length > 0) {
      const size_t count = static_cast<size_t>(length) < sizeof line - 1
                               ? static_cast<size_t>(length)
                               : sizeof line - 2;
      line[count] = '\n';
      static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
      static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
      static const auto realClose = next<int (*)(int)>("close");
      const int fd = realOpen(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        realWrite(fd, line, count + 1);
        realClose(fd);
      }
    }
  }
  beforeStep(n, fd);
  if (n == setting("VARNOK_SHIM_FAIL")) {
    errno = EIO;
    return false;
  }
  return true;
}

bool isRegular(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

bool opensForWriting(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Another program's change to the file just opened: one byte inverted, the times kept.
void changeMeanwhile(int fd) {
  static std::atomic<bool> changed{false};
  const char* value = getenv("VARNOK_SHIM_CHANGE");
  if (value == nullptr || !isRegular(fd)) return;
  if (getenv("VARNOK_SHIM_CHANGE_ONCE") != nullptr && changed.exchange(true)) return;
  static const auto realPread = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  static const auto realPwrite = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  static const auto realFutimens = next<int (*)(int, const struct timespec*)>("futimens");
  const off_t at = strtol(value, nullptr, 10);
  struct stat info;
  unsigned char byte = 0;
  if (fstat(fd, &info) != 0 || realPread(fd, &byte, 1, at) != 1) return;
  byte = static_cast<unsigned char>(~byte);
  if (realPwrite(fd, &byte, 1, at) != 1) return;
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  realFutimens(fd, times);
}

// A write of `count` bytes that may be the one to kill at: then only the first half is made.
template <typename Write>
ssize_t countedWrite(int fd, size_t count, long long offset, Write write) {
  if (!isRegular(fd)) return write(count);
  if (!step(fd, "write %lld %zu", offset, count)) return -1;
  if (++writes != setting("VARNOK_SHIM_KILL")) return write(count);
  const size_t part = count / 2 / 4096 * 4096;
  if (part > 0) write(part);
  kill(getpid(), SIGKILL);
  pause();
  return -1;
}

std::atomic<long> stderrWrites{0};

// Waits, when `path` is the file to hold, until standard error is written to.
void holdOpen(const char* path) {
  const char* text = getenv("VARNOK_SHIM_HOLD");
  if (text == nullptr || strstr(path, text) == nullptr) return;
  const long before = stderrWrites.load();
  for (int waited = 0; waited < 10000 && stderrWrites.load() == before; ++waited) usleep(1000);
}

std::atomic<long> stdoutWrites{0};

// Waits, when `path` is one to wait at, until standard output is written to; false when it
// never is.
bool awaitOutput(const char* path) {
  const char* text = getenv("VARNOK_SHIM_AWAIT_OUTPUT");
  if (text == nullptr || strstr(path, text) == nullptr) return true;
  for (int waited = 0; waited < 10000 && stdoutWrites.load() == 0; ++waited) usleep(1000);
  return stdoutWrites.load() != 0;
}

int countedOpen(const char* name, const char* path, int flags, mode_t mode) {
  static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
  static const auto realOpen64 = next<int (*)(const char*, int, ...)>("open64");
  const auto real = strcmp(name, "open") == 0 ? realOpen : realOpen64;
  holdOpen(path);
  swapOnOpen(path);
  if ((flags & O_DIRECTORY) != 0)
    usleep(static_cast<useconds_t>(setting("VARNOK_SHIM_SLOW_FOLDERS") * 1000));
  if (!awaitOutput(path)) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (opensForWriting(flags) && !step(-1, "open-write")) return -1;
  const int fd = real(path, flags, mode);
  if (fd >= 0 && opensForWriting(flags)) changeMeanwhile(fd);
  return fd;
}

}  // namespace

extern "C" int close(int fd) {
  static const auto realClose = next<int (*)(int)>("close");
  const bool fail = named(fd, "close-fails");
  const int result = realClose(fd);
  if (!fail || result != 0) return result;
  errno = EDQUOT;
  return -1;
}

extern "C" int flock(int fd, int operation) {
  static const auto realFlock = next<int (*)(int, int)>("flock");
  if (named(fd, "lock-fails")) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return realFlock(fd, operation);
}

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return countedOpen("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return countedOpen("open64", path, flags, mode);
}

extern "C" ssize_t write(int fd, const void* data, size_t count) {
  static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd == STDERR_FILENO) ++stderrWrites;
  if (fd == STDOUT_FILENO) ++stdoutWrites;
  return countedWrite(fd, count, -1, [&](size_t n) { return realWrite(fd, data, n); });
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  static const auto realPwrite = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return countedWrite(fd, count, offset, [&](size_t n) { return realPwrite(fd, data, n, offset); });
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
  static const auto realPwrite = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return countedWrite(fd, count, offset, [&](size_t n) { return realPwrite(fd, data, n, offset); });
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  return step(fd, "fdatasync") ? real(fd) : -1;
}

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  return step(fd, "fsync") ? real(fd) : -1;
}

extern "C" int futimens(int fd, const struct timespec* times) {
  static const auto real = next<int (*)(int, const struct timespec*)>("futimens");
  return step(fd, "futimens") ? real(fd, times) : -1;
}

extern "C" int fchmod(int fd, mode_t mode) {
  static const auto real = next<int (*)(int, mode_t)>("fchmod");
  return step(fd, "fchmod %o", static_cast<unsigned>(mode)) ? real(fd, mode) : -1;
}

extern "C" int renameat2(int from, const char* fromPath, int to, const char* toPath,
                         unsigned flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return step(-1, "rename") ? real(from, fromPath, to, toPath, flags) : -1;
}

extern "C" int link(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("link");
  return step(-1, "link") ? real(from, to) : -1;
}

// fcntl() and its 64-bit name: the open-file-description locks are steps, every other
// command passes through.
namespace {

int countedFcntl(const char* name, int fd, int command, void* argument) {
  static const auto realFcntl = next<int (*)(int, int, ...)>("fcntl");
  static const auto realFcntl64 = next<int (*)(int, int, ...)>("fcntl64");
  const auto real = strcmp(name, "fcntl") == 0 || realFcntl64 == nullptr ? realFcntl : realFcntl64;
  if ((command == F_OFD_SETLK || command == F_OFD_SETLKW) && !step(fd, "lock")) return -1;
  return real(fd, command, argument);
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return countedFcntl("fcntl", fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return countedFcntl("fcntl64", fd, command, argument);
}
