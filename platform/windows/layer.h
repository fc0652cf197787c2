// What the parts of the Windows layer share among themselves. Not part of the tool's platform
// interface.
#pragma once

#include <windows.h>

#include "platform/windows/text.h"

namespace varnok::platform::windows {

// Records `code` as the error that systemErrorText() describes.
void recordError(DWORD code);

// `path` (WTF-8) as the system takes it: UTF-16, in the `\\?\` form when it is long. False,
// with the error recorded, when it cannot be converted.
[[nodiscard]] bool nativePath(const char* path, text::Wide& wide);

// The same for the library run's calls: the system's error code as the result, none
// recorded (library_fs.cpp).
DWORD libraryPath(const char* path, text::Wide& wide);

// Starts `work(argument)` on a small helper thread; null where no thread could be had, or
// where a helper would not pay (one processor).
HANDLE startHelper(LPTHREAD_START_ROUTINE work, void* argument);

// The closing pause of a console window that exists for this run alone.
void closingPause();

}  // namespace varnok::platform::windows
