// The process side of library runs on POSIX systems: processors, memory, the terminal on
// standard error, Ctrl+C, worker threads and the monitor they wait on.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<malloc.h>)
#include <malloc.h>  // mallopt(), where the C library has it
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace varnok::platform {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into it");

extern "C" void noteInterrupt(int /*signalNumber*/) {
  interrupted.store(true, std::memory_order_relaxed);
}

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

struct MonitorParts {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
};
static_assert(sizeof(MonitorParts) <= sizeof(Monitor::storage));
static_assert(alignof(MonitorParts) <= alignof(Monitor));

MonitorParts& partsOf(Monitor& monitor) {
  return *std::launder(reinterpret_cast<MonitorParts*>(monitor.storage));
}

}  // namespace

unsigned processorCount() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t addressSpaceLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint32_t processId() { return static_cast<std::uint32_t>(getpid()); }

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

unsigned stderrColumns() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void watchInterrupt() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  // Calls under way go on: every step looks at the flag between its calls.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() { return interrupted.load(std::memory_order_relaxed); }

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

void initMonitor(Monitor& monitor) {
  auto* parts = new (monitor.storage) MonitorParts;
  pthread_mutex_init(&parts->mutex, nullptr);
  // Timed waits count on the monotonic clock, so a change of the date never stretches one.
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&parts->condition, &attributes);
  pthread_condattr_destroy(&attributes);
}

void destroyMonitor(Monitor& monitor) {
  MonitorParts& parts = partsOf(monitor);
  pthread_cond_destroy(&parts.condition);
  pthread_mutex_destroy(&parts.mutex);
  parts.~MonitorParts();
}

void lockMonitor(Monitor& monitor) { pthread_mutex_lock(&partsOf(monitor).mutex); }

void unlockMonitor(Monitor& monitor) { pthread_mutex_unlock(&partsOf(monitor).mutex); }

void waitMonitor(Monitor& monitor, unsigned milliseconds) {
  MonitorParts& parts = partsOf(monitor);
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(milliseconds / 1000);
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&parts.condition, &parts.mutex, &until);
}

void wakeMonitor(Monitor& monitor) { pthread_cond_broadcast(&partsOf(monitor).condition); }

}  // namespace varnok::platform
