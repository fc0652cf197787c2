// What the parts of the Windows layer share among themselves. Not part of the tool's platform
// interface.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace varnok::platform::windows {

// The system's text for `code`, as it gives it (UTF-8), or "System error N" where it has none.
std::string systemMessage(DWORD code);

// How a path goes to the system. As typed (the one-file forms): a short name as it was given,
// so that device names and the system's own rules for relative names are kept, and a long one,
// or one that the current folder makes long, absolute in the `\\?\` form, which the
// 260-character limit spares. Verbatim (library runs): always absolute in the `\\?\` form, in
// which the system takes each name as it stands; a path in that form already (fullPath()'s,
// with names from a listing appended) goes as it is, only with '\' for each '/'.
enum class PathForm { asTyped, verbatim };

// `path` (WTF-8) as the system takes it, in UTF-16. The system's error code when it cannot be
// converted (folders.cpp).
DWORD systemPath(const char* path, PathForm form, text::Wide& wide);

inline HANDLE handleOf(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// The status of the open file `file` (files.cpp).
DWORD statusOf(HANDLE file, FileStatus& status);

// What a step that failed does next, by the failure's code. Only a file that another program
// has open for a moment (a player, Explorer's preview, the indexer, a virus scanner) clears by
// waiting: an open with no room for ours, a rename or a deletion of it fails with a sharing
// violation, and a read or write of a range that it has locked with a lock violation, which
// no open gives. Access denied is a permission (a file's or folder's ACL, Controlled Folder
// Access) that no wait changes, but Windows also gives it for a file whose deletion is
// pending until its last holder closes it: it is tried once more, after a moment.
enum class Step { name, data };  // an open, rename or deletion; a read or write at an offset
enum class Retry { no, once, whileHeld };

constexpr Retry retryOf(DWORD code, Step step) {
  if (step == Step::data) return code == ERROR_LOCK_VIOLATION ? Retry::whileHeld : Retry::no;
  switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_DELETE_PENDING:
      return Retry::whileHeld;
    case ERROR_ACCESS_DENIED:
      return Retry::once;
    default:
      return Retry::no;
  }
}

// Whether Ctrl+C ends the waiting: it does for the steps of the work, not for the clean-up
// after it (the removal of a temporary file, and of the folders a copy made), which the
// interrupt itself calls for.
enum class OnInterrupt { stop, wait };

// Runs `attempt` (which gives an error code) until it succeeds or fails in a way that
// retryOf() does not try again: while the file is held, for about two seconds with pauses
// that grow from 10 ms to half a second; access denied once more after 50 ms. Gives the last
// attempt's result: a file held for long fails with the system's text of it.
template <typename Attempt>
DWORD whileHeld(Attempt attempt, Step step = Step::name,
                OnInterrupt onInterrupt = OnInterrupt::stop) {
  constexpr DWORD kPatience = 2000;
  constexpr DWORD kMoment = 50;
  DWORD pause = 10;
  DWORD waited = 0;
  bool triedAgain = false;
  for (;;) {
    const DWORD code = attempt();
    const Retry retry = retryOf(code, step);
    if (retry == Retry::no || waited >= kPatience) return code;
    if (onInterrupt == OnInterrupt::stop && interruptRequested()) return code;
    if (retry == Retry::once) {
      if (triedAgain) return code;
      triedAgain = true;
      Sleep(kMoment);
      waited += kMoment;
      continue;
    }
    Sleep(pause);
    waited += pause;
    pause = pause * 2 > 500 ? 500 : pause * 2;
  }
}

// The console control handler of a library run: Ctrl+C and Ctrl+Break, and the console's
// window closing, the user logging off or the system shutting down, each stop the run after
// the files under way (interruptRequested()). For the last three it never returns: the
// process ends on its own way out.
BOOL WINAPI noteInterrupt(DWORD event);

// True when the console has a window and it is on the screen: someone may read it and press
// a key. False for a console with no window, a hidden one, or a pseudo-console's stand-in
// window that its terminal does not show.
bool consoleWindowShown();

// A FILETIME's 100-nanosecond count since 1601 as seconds and nanoseconds, and back: the
// library run only carries the value from one file to another.
inline FileTime timeOf(const FILETIME& t) {
  const std::uint64_t ticks = std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime;
  return {static_cast<std::int64_t>(ticks / 10000000u),
          static_cast<std::uint32_t>(ticks % 10000000u * 100u)};
}

inline FILETIME filetimeOf(FileTime t) {
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(t.seconds) * 10000000u + t.nanoseconds / 100u;
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(ticks);
  f.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return f;
}

// A file whose data is elsewhere: a cloud file's placeholder (FILE_ATTRIBUTE_RECALL_ON_OPEN,
// FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, whose values the system documents), or one that
// storage management moved off the disk. Opening it to read would fetch it. Its attributes
// come from the folder's entry, without touching the data.
inline bool isPlaceholder(DWORD attributes) {
  constexpr DWORD kRecallOnOpen = 0x00040000;
  constexpr DWORD kRecallOnDataAccess = 0x00400000;
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_OFFLINE | kRecallOnOpen | kRecallOnDataAccess)) != 0;
}

}  // namespace varnok::platform::windows
