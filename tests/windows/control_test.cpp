// The console control events of a library run, raised in a process of their own each (the
// run's stop is for the whole process): Ctrl+C heard also where the process was started with
// it ignored, and the console's window closing, a log-off and a shut-down stopping the run as
// Ctrl+C does, with the process kept alive until the run ends it. Runs on a console.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/windows/layer.h"

namespace varnok::platform {
namespace {

bool interruptWithin(DWORD milliseconds) {
  for (DWORD waited = 0; waited < milliseconds && !interruptRequested(); waited += 10) Sleep(10);
  return interruptRequested();
}

DWORD WINAPI raise(void* event) {
  return windows::noteInterrupt(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(event)));
}

TEST(ConsoleControl, ClosingLoggingOffAndShuttingDownStopTheRunAndHoldTheProcess) {
  const struct {
    const char* name;
    DWORD event;
  } events[] = {{"window closed", CTRL_CLOSE_EVENT},
                {"log-off", CTRL_LOGOFF_EVENT},
                {"shut-down", CTRL_SHUTDOWN_EVENT}};
  for (const auto& e : events) {
    SCOPED_TRACE(e.name);
    EXPECT_EXIT(
        {
          watchInterrupt();
          const HANDLE thread = CreateThread(
              nullptr, 0, raise, reinterpret_cast<void*>(std::uintptr_t{e.event}), 0, nullptr);
          const bool stopped = interruptWithin(5000);
          // The system ends the process when the handler returns: it must not, while the run
          // finishes its files. A handler that returns does so at once.
          const bool held = WaitForSingleObject(thread, 300) == WAIT_TIMEOUT;
          std::_Exit(stopped ? (held ? 0 : 2) : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(ConsoleControl, OtherEventsAreLeftToTheNextHandler) {
  EXPECT_FALSE(windows::noteInterrupt(0x7fff));
  EXPECT_FALSE(interruptRequested());
}

TEST(ConsoleControl, CtrlCIsHeardWhereTheProcessStartedWithItIgnored) {
  // As a process of a new group starts (CREATE_NEW_PROCESS_GROUP): Ctrl+C ignored. This
  // process keeps it so, and so do its children, which the event below reaches as well.
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    GTEST_SKIP() << "this system raises no Ctrl+C on this console: " << GetLastError();
  }
  Sleep(200);
  EXPECT_EXIT(
      {
        watchInterrupt();
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        std::_Exit(interruptWithin(5000) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The status line's escape sequences are switched on for standard error's console, which is
// the shell's too: the process puts its mode back as it ends.
TEST(ConsoleModes, TheEscapeSequencesModeIsPutBackAtTheEnd) {
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD before = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &before)) {
    GTEST_SKIP() << "no console";
  }
  ASSERT_TRUE(
      SetConsoleMode(console, before & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING)));
  ASSERT_TRUE(GetConsoleMode(console, &before));
  EXPECT_EXIT(
      {
        SetStdHandle(STD_ERROR_HANDLE, console);
        DWORD during = 0;
        const bool terminal = stderrIsTerminal();
        GetConsoleMode(console, &during);
        std::exit(terminal && (during & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  DWORD after = 0;
  EXPECT_TRUE(GetConsoleMode(console, &after));
  EXPECT_EQ(after, before);
  CloseHandle(console);
}

}  // namespace
}  // namespace varnok::platform
