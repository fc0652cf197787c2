// The process side of library runs on Windows: processors, memory, the console on standard
// error, Ctrl+C and Ctrl+Break, worker threads and the monitor they wait on.

#include <windows.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "platform/windows/layer.h"

namespace varnok::platform {
namespace {

std::atomic<bool> interrupted{false};

}  // namespace

namespace windows {

BOOL WINAPI noteInterrupt(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      interrupted.store(true, std::memory_order_relaxed);
      return TRUE;  // handled: the process goes on and ends the run itself
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The window closed, the user logging off, the system shutting down: the process ends
      // as soon as this returns, or once the system's grace (5 s for a closed window) is
      // over. Rather, the run stops as Ctrl+C stops it, leaving the files under way whole
      // and no temporary file, and ends the process itself on its way out, this thread with
      // it.
      interrupted.store(true, std::memory_order_relaxed);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace windows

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

struct MonitorParts {
  SRWLOCK lock;
  CONDITION_VARIABLE condition;
};
static_assert(sizeof(MonitorParts) <= sizeof(Monitor::storage));

MonitorParts& partsOf(Monitor& monitor) {
  return *std::launder(reinterpret_cast<MonitorParts*>(monitor.storage));
}

HANDLE standardError() { return GetStdHandle(STD_ERROR_HANDLE); }

// The console mode of standard error before the status line's escape sequences were switched
// on: the console is the shell's too, and gets it back when the process ends.
HANDLE switchedConsole = nullptr;
DWORD modeBefore = 0;

void restoreConsoleMode() { SetConsoleMode(switchedConsole, modeBefore); }

}  // namespace

unsigned processorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

std::uint64_t physicalMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// A 64-bit process has no limit of its address space to heed here; a job object's limit of
// committed memory makes allocations fail, which each file then reports.
std::uint64_t addressSpaceLimit() { return 0; }

std::uint32_t processId() { return GetCurrentProcessId(); }

bool stderrIsTerminal() {
  // A console that takes the escape sequences the status line is redrawn with; one that
  // does not gets no status line, as a redirected stream gets none.
  DWORD mode = 0;
  const HANDLE console = standardError();
  if (!GetConsoleMode(console, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  if (!SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  if (switchedConsole == nullptr) {
    // Put back on the way out, Ctrl+C and a closed window included (both end the run through
    // its return); the run asks from its own thread alone, and once.
    switchedConsole = console;
    modeBefore = mode;
    std::atexit(restoreConsoleMode);
  }
  return true;
}

unsigned stderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(standardError(), &info) &&
      info.srWindow.Right > info.srWindow.Left) {
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
  }
  return 80;
}

void watchInterrupt() {
  // Started in a process group of its own (CREATE_NEW_PROCESS_GROUP, or by a parent that
  // ignored Ctrl+C), the process inherits Ctrl+C ignored: it is heard again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(windows::noteInterrupt, TRUE);
}

bool interruptRequested() { return interrupted.load(std::memory_order_relaxed); }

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

void initMonitor(Monitor& monitor) {
  auto* parts = new (monitor.storage) MonitorParts;
  InitializeSRWLock(&parts->lock);
  InitializeConditionVariable(&parts->condition);
}

void destroyMonitor(Monitor& monitor) { partsOf(monitor).~MonitorParts(); }

void lockMonitor(Monitor& monitor) { AcquireSRWLockExclusive(&partsOf(monitor).lock); }

void unlockMonitor(Monitor& monitor) { ReleaseSRWLockExclusive(&partsOf(monitor).lock); }

void waitMonitor(Monitor& monitor, unsigned milliseconds) {
  MonitorParts& parts = partsOf(monitor);
  SleepConditionVariableSRW(&parts.condition, &parts.lock, milliseconds, 0);
}

void wakeMonitor(Monitor& monitor) { WakeAllConditionVariable(&partsOf(monitor).condition); }

}  // namespace varnok::platform
