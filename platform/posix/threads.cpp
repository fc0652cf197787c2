// Threads on POSIX systems: the helpers of the layer's own files and of runBeside(), and the
// workers of library runs.

#include "platform/posix/threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<malloc.h>)
#include <malloc.h>  // mallopt(), where the C library has it
#endif

#include <cstddef>
#include <new>

#include "platform/platform.h"

namespace varnok::platform::posix {
namespace {

// True when the run may use more than one processor. On one, a helper would only take turns
// with the thread that started it and add its switching to the same work.
bool helpersPay() {
  static const bool pay = [] {
#if defined(CPU_COUNT)
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 2;
#else
    return sysconf(_SC_NPROCESSORS_ONLN) >= 2;
#endif
  }();
  return pay;
}

extern "C" void* runHelper(void* argument) {
  const auto* helper = static_cast<const Helper*>(argument);
  helper->work(helper->argument);
  return nullptr;
}

}  // namespace

bool startHelper(Helper& helper, void (*work)(void*), void* argument) {
  helper.running = false;
  if (!helpersPay()) return false;
  helper.work = work;
  helper.argument = argument;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, std::size_t{64} << 10);
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  helper.running = pthread_create(&helper.thread, &attributes, runHelper, &helper) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return helper.running;
}

void joinHelper(Helper& helper) {
  if (!helper.running) return;
  pthread_join(helper.thread, nullptr);
  helper.running = false;
}

}  // namespace varnok::platform::posix

namespace varnok::platform {
namespace {

// The one piece of work that runBeside() has running for the calling thread, if any: each
// thread that converts a file has its own.
thread_local posix::Helper beside;

}  // namespace

bool runBeside(void (*work)(void*), void* argument) {
  if (beside.running) return false;
  return posix::startHelper(beside, work, argument);
}

void finishBeside() { posix::joinHelper(beside); }

}  // namespace varnok::platform

namespace varnok::platform {
namespace {

struct Work {
  void (*work)(void*);
  void* argument;
};

// A worker's stack: a conversion's deepest path (the atom walk, 16 levels at most, and the
// formatting of one message) needs a few tens of KiB; the system's default reserves 8 MiB of
// address space for each worker.
constexpr std::size_t kWorkerStack = std::size_t{512} << 10;

// The allocator's arenas: by default glibc gives each thread that allocates at once an arena
// of its own, up to eight per processor, and reserves 64 MiB of address space for each. The
// workers allocate little beside their file's blocks (which are mapped or taken once), so two
// arenas serve them, and a 15-worker run stays far below an address-space limit.
void limitArenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  static const bool limited = mallopt(M_ARENA_MAX, 2) == 1;
  static_cast<void>(limited);
#endif
}

extern "C" void* runWork(void* argument) {
  const Work work = *static_cast<Work*>(argument);
  delete static_cast<Work*>(argument);
  work.work(work.argument);
  return nullptr;
}

}  // namespace

bool startThread(void (*work)(void*), void* argument, ThreadHandle& thread) {
  limitArenas();
  auto* job = new (std::nothrow) Work{work, argument};
  if (job == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete job;
    return false;
  }
  pthread_attr_setstacksize(&attributes, kWorkerStack);
  // Signals go to the main thread only, which is the one that looks at the terminal.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t native{};
  const bool started = pthread_create(&native, &attributes, runWork, job) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete job;
    return false;
  }
  thread.native = static_cast<std::uintptr_t>(native);
  return true;
}

void joinThread(ThreadHandle thread) {
  pthread_join(static_cast<pthread_t>(thread.native), nullptr);
}

}  // namespace varnok::platform
