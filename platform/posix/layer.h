// What the parts of the POSIX layer share among themselves. Not part of the tool's platform
// interface.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/platform.h"

namespace varnok::platform::posix {

inline int fdOf(const File& file) { return static_cast<int>(file.native()); }

// The error of the call that just failed.
inline Error lastError() { return Error(static_cast<std::uint32_t>(errno)); }

inline FileTime timeOf(const struct timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

inline struct timespec timespecOf(FileTime t) {
  struct timespec s {};
  s.tv_sec = static_cast<time_t>(t.seconds);
  s.tv_nsec = static_cast<long>(t.nanoseconds);
  return s;
}

// A file's status as the system gives it.
void fillStatus(const struct stat& info, FileStatus& status);

}  // namespace varnok::platform::posix
