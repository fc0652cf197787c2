// The platform layer on POSIX systems.
//
// "No sharing" is an exclusive, non-blocking flock() held from open to close. flock()
// locks belong to an open file description, so a second open of the same file conflicts
// even inside this process: that is what stops the output step from replacing the input,
// whatever path (a symlink, a hard link) names it.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace varnok::platform {
namespace {

int fdOf(FileHandle handle) { return static_cast<int>(handle.native); }

// The error that the last failing call recorded: an errno value, or one of this layer's
// own texts where the system set no code.
int lastErrno = 0;
const char* lastOwnText = nullptr;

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

// The device and inode of the input held open, so that the output step can refuse it
// without relying on the lock alone.
bool inputKnown = false;
dev_t inputDevice = 0;
ino_t inputInode = 0;

bool lockExclusive(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  // A file system without flock() support still opens; only a conflicting holder refuses.
  return errno != EWOULDBLOCK;
}

bool clearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Standard output, buffered when it is not a terminal.
char stdoutBuffer[1 << 16];
std::size_t stdoutUsed = 0;
int stdoutIsTerminal = -1;

void writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full console loses the text, never the run
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The terminal's mode while a key is awaited, for the signal handler to put back.
volatile sig_atomic_t ttyFdForSignal = -1;
struct termios ttySavedMode;
constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction previousActions[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];

extern "C" void restoreTerminalAndDie(int signalNumber) {
  const int fd = ttyFdForSignal;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &ttySavedMode);
  // End as the signal would have ended the run: it stays blocked until this handler
  // returns, and then finds the default action.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

}  // namespace

void startProcess() {
  // A reader that goes away (`varnok a b | head`) must not end the run before the output
  // file is written; the lost trace is the only loss.
  signal(SIGPIPE, SIG_IGN);
}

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
  inputKnown = true;
  inputDevice = info.st_dev;
  inputInode = info.st_ino;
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
  if (fstat(fd, &info) != 0) {
    recordErrno(errno);
    close(fd);
    return CreateResult::failed;
  }
  const bool isInput = inputKnown && info.st_dev == inputDevice && info.st_ino == inputInode;
  if (isInput || !lockExclusive(fd)) {
    recordText(kSharingViolation);
    close(fd);
    return CreateResult::failed;
  }
  // Emptied only now that it is known to be nobody else's; a device is written as it is.
  if (replace && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    recordErrno(errno);
    close(fd);
    return CreateResult::failed;
  }
  if (!clearNonBlocking(fd)) {
    recordErrno(errno);
    close(fd);
    return CreateResult::failed;
  }
  handle = FileHandle{std::intptr_t{fd}};
  return CreateResult::created;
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

// True when the run may use more than one processor. On one, a helper would only take turns
// with the main thread and add its switching to the same work.
bool helpersPay() {
  static const bool pay = [] {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 2;
  }();
  return pay;
}

// Starts `work(argument)` on a small helper thread with every signal blocked there, so that
// a signal is always handled by the main thread. False when no thread could be had, or when
// a helper would not pay.
bool startHelper(pthread_t& thread, void* (*work)(void*), void* argument) {
  if (!helpersPay()) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, std::size_t{64} << 10);
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = pthread_create(&thread, &attributes, work, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// The one piece of work that runBeside() has running, if any.
struct Beside {
  void (*work)(void*) = nullptr;
  void* argument = nullptr;
  pthread_t thread{};
  bool running = false;
};
Beside beside;

extern "C" void* doBeside(void* /*unused*/) {
  beside.work(beside.argument);
  return nullptr;
}

// The second half of a large read, done beside the main thread's read of the first: page
// faults and copying from the page cache then run on two processors.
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

bool runBeside(void (*work)(void*), void* argument) {
  if (beside.running) return false;
  beside.work = work;
  beside.argument = argument;
  beside.running = startHelper(beside.thread, doBeside, nullptr);
  return beside.running;
}

void finishBeside() {
  if (!beside.running) return;
  pthread_join(beside.thread, nullptr);
  beside.running = false;
}

std::uint32_t readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count) {
  Failure failure;
  if (count >= kSplitReadFrom) {
    const std::uint32_t split = (count / 2) & ~((std::uint32_t{2} << 20) - 1);
    FarHalf far{fdOf(handle), buffer, split, count - split, 0, Failure{}};
    if (runBeside(readFarHalf, &far)) {
      const std::uint32_t near = readPart(fdOf(handle), buffer, 0, split, failure);
      finishBeside();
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
  if (isValid(handle)) close(fdOf(handle));
}

namespace {

// Large blocks are mapped 2 MiB aligned with huge-page advice: two fresh buffers of a large
// file otherwise cost more in page faults (one each 4 KiB) than the copying itself. Under
// AddressSanitizer every block stays on its heap, so overruns of any block are still seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif
#else
constexpr bool kMapLargeBlocks = true;
#endif

constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool isMapped(std::uint32_t size) { return kMapLargeBlocks && size >= kHugePage; }

std::size_t mappedLength(std::uint32_t size) {
  return (std::size_t{size} + kHugePage - 1) / kHugePage * kHugePage;
}

// A large block about to be filled whole is made ready by a helper thread: the thread faults
// its pages in, 2 MiB at a time from its end, while the main thread reads into it or copies
// into it from its start. Faulting a page in keeps what the main thread already wrote there.
struct Readying {
  std::uint8_t* block = nullptr;
  std::size_t length = 0;
  pthread_t thread{};
  bool running = false;
};
Readying readying[2];

extern "C" void* faultBlockIn(void* argument) {
  const auto* job = static_cast<const Readying*>(argument);
  for (std::size_t end = job->length; end > 0; end -= kHugePage) {
    // Advice only: on a kernel without it the main thread's first touch faults the page.
    if (madvise(job->block + end - kHugePage, kHugePage, MADV_POPULATE_WRITE) != 0) break;
  }
  return nullptr;
}

void startReadying(std::uint8_t* block, std::size_t length) {
  for (Readying& job : readying) {
    if (job.running) continue;
    job.block = block;
    job.length = length;
    job.running = startHelper(job.thread, faultBlockIn, &job);
    return;
  }
}

void stopReadying(const std::uint8_t* block) {
  for (Readying& job : readying) {
    if (job.running && job.block == block) {
      pthread_join(job.thread, nullptr);
      job.running = false;
    }
  }
}

}  // namespace

std::uint8_t* allocateBlock(std::uint32_t size) {
  if (!isMapped(size)) return new (std::nothrow) std::uint8_t[size];
  // Map one huge page more than needed, then give back what lies outside the aligned block.
  const std::size_t length = mappedLength(size);
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const std::size_t after = start + length + kHugePage - (aligned + length);
  if (after > 0) munmap(reinterpret_cast<void*>(aligned + length), after);
  auto* block = reinterpret_cast<std::uint8_t*>(aligned);
  madvise(block, length, MADV_HUGEPAGE);  // advice only: without it the block still works
  return block;
}

void readyBlock(std::uint8_t* block, std::uint32_t size) {
  if (isMapped(size)) startReadying(block, mappedLength(size));
}

void releaseBlock(std::uint8_t* block, std::uint32_t size) {
  if (!isMapped(size)) {
    delete[] block;
    return;
  }
  stopReadying(block);
  munmap(block, mappedLength(size));
}

int readKeyNoEcho() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (tcgetattr(fd, &ttySavedMode) != 0) {
    close(fd);
    return 0;
  }

  // Put the mode back if a signal ends the run while it waits.
  ttyFdForSignal = fd;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = restoreTerminalAndDie;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
    sigaction(kRestoreSignals[i], &action, &previousActions[i]);
  }

  struct termios raw = ttySavedMode;
  // No echo, no line editing, and Ctrl+C, Ctrl+Z, Ctrl+S are ordinary bytes.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  int key = 0;
  if (tcsetattr(fd, TCSANOW, &raw) == 0) {
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) key = byte;

    // What is still pending of the same key (the rest of an arrow key's escape sequence,
    // or of a multi-byte character) is read and dropped, so it never reaches the shell.
    raw.c_cc[VMIN] = 0;
    if (n == 1 && tcsetattr(fd, TCSANOW, &raw) == 0) {
      unsigned char rest[64];
      while (read(fd, rest, sizeof rest) > 0) {
      }
    }
  }

  tcsetattr(fd, TCSANOW, &ttySavedMode);
  for (std::size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
    sigaction(kRestoreSignals[i], &previousActions[i], nullptr);
  }
  ttyFdForSignal = -1;
  close(fd);
  return key;
}

void writeStdout(const char* text, std::size_t length) {
  if (stdoutIsTerminal < 0) stdoutIsTerminal = isatty(STDOUT_FILENO) ? 1 : 0;
  if (stdoutIsTerminal == 1) {
    writeAll(STDOUT_FILENO, text, length);
    return;
  }
  if (length > sizeof stdoutBuffer - stdoutUsed) {
    flushStdout();
    if (length > sizeof stdoutBuffer) {
      writeAll(STDOUT_FILENO, text, length);
      return;
    }
  }
  std::memcpy(stdoutBuffer + stdoutUsed, text, length);
  stdoutUsed += length;
}

void flushStdout() {
  writeAll(STDOUT_FILENO, stdoutBuffer, stdoutUsed);
  stdoutUsed = 0;
}

void writeStderr(const char* text, std::size_t length) {
  flushStdout();
  writeAll(STDERR_FILENO, text, length);
}

void systemErrorText(char* buffer, std::size_t capacity) {
  if (capacity == 0) return;
  const char* text = lastOwnText != nullptr ? lastOwnText : std::strerror(lastErrno);
  std::size_t length = std::strlen(text);
  // Room for the line break and the terminator; a text that does not fit is cut.
  if (length + 2 > capacity) length = capacity >= 2 ? capacity - 2 : 0;
  std::memcpy(buffer, text, length);
  if (capacity >= 2) buffer[length++] = '\n';
  buffer[length] = '\0';
}

}  // namespace varnok::platform
