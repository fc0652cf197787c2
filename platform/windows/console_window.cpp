// The platform layer on Windows: whether anyone can see the console. Apart from the rest of
// the layer, so that the tests under Wine, whose consoles have no window on any screen, can
// build the program with a console that counts as seen.

#include <windows.h>

#include <cstring>

#include "platform/windows/layer.h"

namespace varnok::platform::windows {

bool consoleWindowShown() {
  const HWND window = GetConsoleWindow();
  if (window == nullptr) return false;  // a console made with no window
  // user32 is loaded for this question alone, which only a run of one file asks: a process
  // that has loaded it is no longer told of a log-off or a shut-down through its console
  // control handler, by which a library run ends its files whole.
  const HMODULE user = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user == nullptr) return false;
  const FARPROC found = GetProcAddress(user, "IsWindowVisible");
  if (found == nullptr) return false;
  BOOL(WINAPI * isWindowVisible)(HWND) = nullptr;
  static_assert(sizeof isWindowVisible == sizeof found);
  std::memcpy(&isWindowVisible, &found, sizeof found);
  // A pseudo-console's window (Windows Terminal, ssh) is shown exactly when its terminal
  // shows it.
  return isWindowVisible(window) != FALSE;
}

}  // namespace varnok::platform::windows
