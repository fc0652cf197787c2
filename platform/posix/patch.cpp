// The calls that change a file in place, and the rename that never replaces, on POSIX
// systems. Each returns its errno value.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace varnok::platform {
namespace {

int fdOf(FileHandle handle) { return static_cast<int>(handle.native); }

ErrorCode lastError() { return static_cast<ErrorCode>(errno); }

constexpr int kPatchFlags = O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;

struct timespec timespecOf(FileTime t) {
  struct timespec s {};
  s.tv_sec = static_cast<time_t>(t.seconds);
  s.tv_nsec = static_cast<long>(t.nanoseconds);
  return s;
}

}  // namespace

ErrorCode renameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return lastError();
  // A file system without the flag: a second name made only if none exists, then the first
  // one removed. A crash between them leaves both names, never a replaced file.
  if (link(from, to) != 0) return lastError();
  unlink(from);
  return 0;
}

ErrorCode openForPatch(const char* path, FileHandle& handle, bool& madeWritable) {
  handle = kInvalidHandle;
  madeWritable = false;
  int fd = open(path, kPatchFlags);
  if (fd >= 0) {
    handle = FileHandle{std::intptr_t{fd}};
    return 0;
  }
  const ErrorCode denied = lastError();
  if (denied != EACCES) return denied;
  // A read-only file of the caller's own: the owner write bit is added through a descriptor
  // of that very file, so that no other file the name may come to mean meanwhile is touched.
  const int reader = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (reader < 0) return denied;
  struct stat info;
  if (fstat(reader, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & S_IWUSR) != 0 || fchmod(reader, (info.st_mode & 07777) | S_IWUSR) != 0) {
    close(reader);
    return denied;
  }
  fd = open(path, kPatchFlags);
  const ErrorCode code = fd >= 0 ? 0 : lastError();
  if (fd < 0) fchmod(reader, info.st_mode & 07777);
  close(reader);
  if (fd < 0) return code;
  handle = FileHandle{std::intptr_t{fd}};
  madeWritable = true;
  return 0;
}

ErrorCode writeAt(FileHandle handle, std::uint64_t offset, const std::uint8_t* data,
                  std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    const ssize_t n =
        pwrite(fdOf(handle), data + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return ENOSPC;
    done += static_cast<std::uint32_t>(n);
  }
  return 0;
}

ErrorCode flushData(FileHandle handle) {
  while (fdatasync(fdOf(handle)) != 0) {
    if (errno != EINTR) return lastError();
  }
  return 0;
}

ErrorCode keepMode(FileHandle handle, std::uint32_t mode) {
  struct stat info;
  if (fstat(fdOf(handle), &info) != 0) return lastError();
  if ((info.st_mode & 07777) == (mode & 07777)) return 0;
  return fchmod(fdOf(handle), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : lastError();
}

ErrorCode setFolderAttributes(const char* path, std::uint32_t mode, FileTime accessed,
                              FileTime modified) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  const struct timespec times[2] = {timespecOf(accessed), timespecOf(modified)};
  ErrorCode code = 0;
  // The times after the bits: a folder without the owner's write bit still takes them.
  if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) code = lastError();
  if (futimens(fd, times) != 0 && code == 0) code = lastError();
  close(fd);
  return code;
}

}  // namespace varnok::platform
