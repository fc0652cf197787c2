// The console on POSIX systems: the process's start, the standard streams, and the key read
// from the terminal with the signals that must put the terminal back.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/standard_streams.h"

namespace varnok::platform {
namespace {

// The first error met writing standard output, for stdoutError(); 0 while all went out.
std::atomic<std::uint32_t> stdoutFailure{0};

void writeStream(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A closed or full stream loses the text, never the run; a library run then asks
      // stdoutError() and says so. A write of nothing is a device that takes no more.
      if (fd == STDOUT_FILENO) {
        std::uint32_t none = 0;
        const int code = n < 0 ? errno : ENOSPC;
        stdoutFailure.compare_exchange_strong(none, static_cast<std::uint32_t>(code));
      }
      return;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Every signal whose default action ends the process. While a key is awaited each of them
// puts the terminal's mode back first, unless it was ignored when the wait began (`nohup`,
// `trap '' HUP`, a background job of a shell without job control): that one stays ignored.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPOLL)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
};

// The terminal's mode while a key is awaited, for the signal handler to put back, and the
// actions that the wait replaced, by signal number. One wait at a time, under promptLock.
pthread_mutex_t promptLock = PTHREAD_MUTEX_INITIALIZER;
volatile sig_atomic_t ttyFdForSignal = -1;
struct termios ttySavedMode;
struct sigaction previousActions[NSIG];
bool replaced[NSIG];

extern "C" void restoreTerminalAndDie(int signalNumber) {
  const int fd = ttyFdForSignal;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &ttySavedMode);
  // End as the signal would have ended the run: it stays blocked until this handler
  // returns, and then finds the default action.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void replaceAction(int signalNumber, const struct sigaction& action) {
  if (signalNumber <= 0 || signalNumber >= NSIG) return;
  struct sigaction current;
  if (sigaction(signalNumber, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) return;
  replaced[signalNumber] = sigaction(signalNumber, &action, &previousActions[signalNumber]) == 0;
}

// Installs the restoring handler for every ending signal that is not ignored.
void guardTerminal() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = restoreTerminalAndDie;
  // Nothing else is handled between putting the mode back and ending.
  sigfillset(&action.sa_mask);
  for (const int signalNumber : kEndingSignals) replaceAction(signalNumber, action);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
    replaceAction(signalNumber, action);
  }
#endif
}

void unguardTerminal() {
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (!replaced[signalNumber]) continue;
    sigaction(signalNumber, &previousActions[signalNumber], nullptr);
    replaced[signalNumber] = false;
  }
}

// The continuation bytes a UTF-8 lead byte announces: 0 for ASCII or a byte that is no lead.
std::size_t utf8TailLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

// Appends to the key's first byte the continuation bytes that begin `rest`, when they are
// all there: a terminal in a UTF-8 locale sends a character beyond ASCII as one sequence.
void joinUtf8Tail(KeyText& key, const unsigned char* rest, std::size_t available) {
  const std::size_t tail = utf8TailLength(static_cast<unsigned char>(key.bytes[0]));
  if (tail == 0 || available < tail) return;
  for (std::size_t i = 0; i < tail; ++i) {
    if ((rest[i] & 0xC0) != 0x80) return;
  }
  for (std::size_t i = 0; i < tail; ++i) key.bytes[1 + i] = static_cast<char>(rest[i]);
  key.length = 1 + tail;
}

}  // namespace

void startProcess() {
  // A standard stream that was closed (`varnok a b <&- >&-`) is opened on /dev/null before
  // anything else: otherwise the input or the output file takes its number, and the trace
  // is written into the output file. open() takes the lowest free number, which is `fd`
  // itself, as the lower ones are open by then.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR | O_NOCTTY);
  }
  // A reader that goes away (`varnok a b | head`) must not end the run before the output
  // file is written; the lost trace is the only loss. A file-size limit (`ulimit -f`) fails
  // the write instead, which then says so.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void closingPause() {}  // a terminal outlives its program

KeyText readKeyNoEcho() {
  KeyText key;
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return key;
  pthread_mutex_lock(&promptLock);
  if (tcgetattr(fd, &ttySavedMode) != 0) {
    pthread_mutex_unlock(&promptLock);
    close(fd);
    return key;
  }

  // Put the mode back if a signal ends the run while it waits.
  ttyFdForSignal = fd;
  guardTerminal();

  struct termios raw = ttySavedMode;
  // No echo, no line editing, and Ctrl+C, Ctrl+Z, Ctrl+S are ordinary bytes.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  if (tcsetattr(fd, TCSANOW, &raw) == 0) {
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // A zero byte (Ctrl+Space) gives no character: the key is empty, as where none is read.
    if (n == 1 && byte != 0) {
      key.bytes[0] = static_cast<char>(byte);
      key.length = 1;
    }

    // What is still pending of the same key is read: the rest of a multi-byte character
    // joins its first byte, and anything else (the rest of an arrow key's escape sequence)
    // is dropped, so it never reaches the shell.
    raw.c_cc[VMIN] = 0;
    if (n == 1 && tcsetattr(fd, TCSANOW, &raw) == 0) {
      unsigned char rest[64];
      ssize_t got = read(fd, rest, sizeof rest);
      if (key.length == 1 && got > 0) joinUtf8Tail(key, rest, static_cast<std::size_t>(got));
      while (got > 0) got = read(fd, rest, sizeof rest);
    }
  }

  tcsetattr(fd, TCSANOW, &ttySavedMode);
  unguardTerminal();
  ttyFdForSignal = -1;
  pthread_mutex_unlock(&promptLock);
  close(fd);
  return key;
}

bool stdoutBuffered() { return isatty(STDOUT_FILENO) != 1; }

void writeStdoutNow(const char* text, std::size_t length) {
  writeStream(STDOUT_FILENO, text, length);
}

Error stdoutError() { return Error(stdoutFailure.load()); }

void writeStderrNow(const char* text, std::size_t length) {
  writeStream(STDERR_FILENO, text, length);
}

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

unsigned stderrColumns() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace varnok::platform
