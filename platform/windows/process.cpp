// The process on Windows: its processors and memory, its number, and Ctrl+C and Ctrl+Break.

#include <windows.h>

#include <bit>
#include <cstdint>

#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/windows/layer.h"

namespace varnok::platform {

namespace windows {

BOOL WINAPI noteInterrupt(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      noteInterruptRequested();
      return TRUE;  // handled: the process goes on and ends the run itself
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The window closed, the user logging off, the system shutting down: the process ends
      // as soon as this returns, or once the system's grace (5 s for a closed window) is
      // over. Rather, the run stops as Ctrl+C stops it, leaving the files under way whole
      // and no temporary file, and ends the process itself on its way out, this thread with
      // it.
      noteInterruptRequested();
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace windows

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

bool processMayRun(std::uint32_t id) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) {
    // No such process (ERROR_INVALID_PARAMETER); one that this user may not look at still
    // runs.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD exitCode = 0;
  const bool running = !GetExitCodeProcess(process, &exitCode) || exitCode == STILL_ACTIVE;
  bool ours = true;
  if (running) {
    // The number may have gone to another program since: its file name tells.
    wchar_t path[MAX_PATH + 1] = {};
    DWORD length = MAX_PATH + 1;
    if (QueryFullProcessImageNameW(process, 0, path, &length)) {
      const wchar_t* name = path;
      for (DWORD i = 0; i < length; ++i) {
        if (path[i] == L'\\' || path[i] == L'/') name = path + i + 1;
      }
      const auto rest = static_cast<int>(path + length - name);
      ours = CompareStringOrdinal(name, rest < 6 ? rest : 6, L"varnok", 6, TRUE) == CSTR_EQUAL;
    }
  }
  CloseHandle(process);
  return running && ours;
}

void watchInterrupt() {
  // Started in a process group of its own (CREATE_NEW_PROCESS_GROUP, or by a parent that
  // ignored Ctrl+C), the process inherits Ctrl+C ignored: it is heard again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(windows::noteInterrupt, TRUE);
}

}  // namespace varnok::platform
