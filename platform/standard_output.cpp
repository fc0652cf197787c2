// Standard output, buffered when it is not a terminal or a console, the same on both layers:
// each layer only writes the bytes out (platform/standard_streams.h). One buffer for the
// process, under a lock, so that threads writing at once never mix their bytes inside it.

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "platform/standard_streams.h"

namespace varnok::platform {
namespace {

// The lock is a flag that a waiter yields on: taking it costs one atomic exchange, giving it
// back a plain store, which matters at two calls for each of a million trace lines (a mutex
// cost 3% there).
std::atomic<bool> stdoutHeld{false};

void lockStdout() {
  while (stdoutHeld.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

void unlockStdout() { stdoutHeld.store(false, std::memory_order_release); }

char stdoutBuffer[1 << 16];
std::size_t stdoutUsed = 0;
int buffered = -1;  // stdoutBuffered(), once asked

// Writes out what the buffer holds; the caller holds the lock.
void flushHeld() {
  if (stdoutUsed > 0) writeStdoutNow(stdoutBuffer, stdoutUsed);
  stdoutUsed = 0;
}

}  // namespace

void writeStdout(const char* text, std::size_t length) {
  lockStdout();
  if (buffered < 0) buffered = stdoutBuffered() ? 1 : 0;
  if (buffered == 0) {
    writeStdoutNow(text, length);
  } else if (length <= sizeof stdoutBuffer - stdoutUsed) {
    std::memcpy(stdoutBuffer + stdoutUsed, text, length);
    stdoutUsed += length;
  } else {
    flushHeld();
    if (length > sizeof stdoutBuffer) {
      writeStdoutNow(text, length);
    } else {
      std::memcpy(stdoutBuffer, text, length);
      stdoutUsed = length;
    }
  }
  unlockStdout();
}

void flushStdout() {
  lockStdout();
  flushHeld();
  unlockStdout();
}

void writeStderr(const char* text, std::size_t length) {
  // Under the one lock: no other thread's standard output comes between the two.
  lockStdout();
  flushHeld();
  writeStderrNow(text, length);
  unlockStdout();
}

}  // namespace varnok::platform
