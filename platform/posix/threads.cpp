// Threads on POSIX systems: what every thread of the tool starts with. The threads themselves
// are std::threads, started above the layer (platform/threads.cpp).

#include <pthread.h>
#include <signal.h>
#if __has_include(<malloc.h>)
#include <malloc.h>  // mallopt(), where the C library has it
#endif

#include <cstddef>

#include "platform/sanitizers.h"
#include "platform/thread_start.h"

namespace varnok::platform {
namespace {

// A thread's stack: a conversion's deepest path (the atom walk, 16 levels at most, and the
// formatting of one message) needs a few tens of KiB, a helper's copy or read less; glibc's
// default reserves 8 MiB of address space for each thread.
constexpr std::size_t kThreadStack = std::size_t{512} << 10;

// ThreadSanitizer keeps a large record of each thread in its thread-local storage, which glibc
// places on the thread's stack: a stack of 512 KiB has no room for it, so that build keeps the
// system's default.
constexpr bool kSmallStacks = !kThreadSanitizer;

// The defaults that every thread started from now on takes, set once, before the first.
void setThreadDefaults() {
#if defined(__GLIBC__)
  // glibc lets the default stack be set for the threads that name none, as std::thread's
  // do. Elsewhere they keep the system's own (512 KiB on macOS, 128 KiB with musl).
  pthread_attr_t attributes;
  if (kSmallStacks && pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_setstacksize(&attributes, kThreadStack) == 0) {
      pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
  }
#endif
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  // The allocator's arenas: by default glibc gives each thread that allocates at once an
  // arena of its own, up to eight per processor, and reserves 64 MiB of address space for
  // each. The threads allocate little beside their file's blocks (which are mapped or taken
  // once), so two arenas serve them, and a 15-worker run stays far below an address-space
  // limit.
  mallopt(M_ARENA_MAX, 2);
#endif
}

// The starting thread's own signal mask while it starts one.
thread_local sigset_t startersMask;

}  // namespace

void beforeThreadStart() {
  static const bool defaultsSet = (setThreadDefaults(), true);
  static_cast<void>(defaultsSet);
  // The new thread inherits the mask it is started under: every signal blocked, so signals
  // go to the main thread, the one that looks at the terminal.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &startersMask);
}

void afterThreadStart() { pthread_sigmask(SIG_SETMASK, &startersMask, nullptr); }

}  // namespace varnok::platform
