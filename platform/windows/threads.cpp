// The platform layer on Windows: helper threads, and the workers of library runs.

#include <windows.h>

#include <bit>
#include <cstdint>
#include <new>

#include "platform/platform.h"
#include "platform/windows/layer.h"

namespace varnok::platform {
namespace {

// True when the run may use more than one processor. On one, a helper would only take turns
// with the main thread and add its switching to the same work.
bool helpersPay() {
  static const bool pay = [] {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 &&
           std::popcount(static_cast<std::uint64_t>(process)) >= 2;
  }();
  return pay;
}

// The one piece of work that runBeside() has running for the calling thread, if any: each
// thread has its own. The helper is given the record itself, which stays where it is until
// finishBeside() has waited for it.
struct Beside {
  void (*work)(void*) = nullptr;
  void* argument = nullptr;
  HANDLE thread = nullptr;
};
thread_local Beside beside;

DWORD WINAPI doBeside(void* record) {
  const auto* job = static_cast<const Beside*>(record);
  job->work(job->argument);
  return 0;
}

}  // namespace

namespace windows {

HANDLE startHelper(LPTHREAD_START_ROUTINE work, void* argument) {
  if (!helpersPay()) return nullptr;
  // A small stack: the work is a copy or a read, with no deep calls.
  return CreateThread(nullptr, std::size_t{64} << 10, work, argument,
                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

}  // namespace windows

bool runBeside(void (*work)(void*), void* argument) {
  if (beside.thread != nullptr) return false;
  beside.work = work;
  beside.argument = argument;
  beside.thread = windows::startHelper(doBeside, &beside);
  return beside.thread != nullptr;
}

void finishBeside() {
  if (beside.thread == nullptr) return;
  WaitForSingleObject(beside.thread, INFINITE);
  CloseHandle(beside.thread);
  beside.thread = nullptr;
}

}  // namespace varnok::platform

namespace varnok::platform {

namespace {

struct Work {
  void (*work)(void*);
  void* argument;
};

DWORD WINAPI runWork(void* argument) {
  const Work work = *static_cast<Work*>(argument);
  delete static_cast<Work*>(argument);
  work.work(work.argument);
  return 0;
}

}  // namespace

bool startThread(void (*work)(void*), void* argument, ThreadHandle& thread) {
  auto* job = new (std::nothrow) Work{work, argument};
  if (job == nullptr) return false;
  const HANDLE native = CreateThread(nullptr, 0, runWork, job, 0, nullptr);
  if (native == nullptr) {
    delete job;
    return false;
  }
  thread.native = reinterpret_cast<std::uintptr_t>(native);
  return true;
}

void joinThread(ThreadHandle thread) {
  const auto native = reinterpret_cast<HANDLE>(thread.native);
  WaitForSingleObject(native, INFINITE);
  CloseHandle(native);
}

}  // namespace varnok::platform
