// Helper threads on POSIX systems: the handle the layer's own files use, and runBeside().

#include "platform/posix/threads.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>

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
