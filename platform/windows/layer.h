// What the parts of the Windows layer share among themselves. Not part of the tool's platform
// interface.
#pragma once

#include <windows.h>

#include <string>

#include "platform/windows/text.h"

namespace varnok::platform::windows {

// Records `code` as the error that systemErrorText() describes.
void recordError(DWORD code);

// The system's text for `code`, as it gives it (UTF-8), or "System error N" where it has none.
std::string systemMessage(DWORD code);

// `path` (WTF-8) as the system takes it: UTF-16, in the `\\?\` form when it is long. False,
// with the error recorded, when it cannot be converted.
[[nodiscard]] bool nativePath(const char* path, text::Wide& wide);

// The same for the library run's calls: the system's error code as the result, none
// recorded (library_fs.cpp).
DWORD libraryPath(const char* path, text::Wide& wide);

// Starts `work(argument)` on a small helper thread; null where no thread could be had, or
// where a helper would not pay (one processor).
HANDLE startHelper(LPTHREAD_START_ROUTINE work, void* argument);

// The console control handler of a library run: Ctrl+C and Ctrl+Break, and the console's
// window closing, the user logging off or the system shutting down, each stop the run after
// the files under way (interruptRequested()). For the last three it never returns: the
// process ends on its own way out.
BOOL WINAPI noteInterrupt(DWORD event);

// True when the console has a window and it is on the screen: someone may read it and press
// a key. False for a console with no window, a hidden one, or a pseudo-console's stand-in
// window that its terminal does not show.
bool consoleWindowShown();

}  // namespace varnok::platform::windows
