// Files and folders for library runs on POSIX systems. Each call returns its errno value
// rather than recording it, so that the threads of a library run never share an error.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/errors.h"

namespace varnok::platform {
namespace {

int fdOf(FileHandle handle) { return static_cast<int>(handle.native); }

ErrorCode lastError() { return static_cast<ErrorCode>(errno); }

FileTime timeOf(const struct timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

struct timespec timespecOf(FileTime t) {
  struct timespec s {};
  s.tv_sec = static_cast<time_t>(t.seconds);
  s.tv_nsec = static_cast<long>(t.nanoseconds);
  return s;
}

void fill(const struct stat& info, FileStatus& status) {
  status.kind = S_ISREG(info.st_mode)   ? EntryKind::file
                : S_ISDIR(info.st_mode) ? EntryKind::folder
                                        : EntryKind::other;
  status.size = static_cast<std::uint64_t>(info.st_size);
  status.links = static_cast<std::uint64_t>(info.st_nlink);
  status.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  status.owner = static_cast<std::uint32_t>(info.st_uid);
  status.group = static_cast<std::uint32_t>(info.st_gid);
  status.accessed = timeOf(info.st_atim);
  status.modified = timeOf(info.st_mtim);
  status.device = static_cast<std::uint64_t>(info.st_dev);
  status.inode = static_cast<std::uint64_t>(info.st_ino);
}

// The kind of a folder entry, from the entry itself where the file system says it, else
// from the file's status. A link is looked through only to tell a folder from the rest.
EntryKind kindOf(int folder, const struct dirent& entry) {
  unsigned char type = entry.d_type;
  struct stat info;
  if (type == DT_UNKNOWN) {
    if (fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    type = S_ISREG(info.st_mode)   ? DT_REG
           : S_ISDIR(info.st_mode) ? DT_DIR
           : S_ISLNK(info.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
  }
  switch (type) {
    case DT_REG:
      return EntryKind::file;
    case DT_DIR:
      return EntryKind::folder;
    case DT_LNK:
      return fstatat(folder, entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode)
                 ? EntryKind::linkToFolder
                 : EntryKind::linkToFile;
    default:
      return EntryKind::other;
  }
}

}  // namespace

void errorText(ErrorCode code, char* buffer, std::size_t capacity) {
  if (capacity == 0) return;
  char text[256];
  // The GNU strerror_r gives a pointer that may or may not be `text`; both are fine here.
  const char* message = posix::ownErrorText(code);
  if (message == nullptr) message = strerror_r(static_cast<int>(code), text, sizeof text);
  std::size_t length = std::strlen(message);
  if (length >= capacity) length = capacity - 1;
  std::memcpy(buffer, message, length);
  buffer[length] = '\0';
}

bool isPathSeparator(char c) { return c == '/'; }

std::size_t rootLength(const char* path, std::size_t length) {
  return length > 0 && path[0] == '/' ? 1 : 0;
}

ErrorCode fullPath(const char* path, char* buffer, std::size_t capacity) {
  const std::size_t length = std::strlen(path);
  if (length >= capacity) return ENAMETOOLONG;
  std::memcpy(buffer, path, length + 1);
  return 0;
}

ErrorCode expandPath(const char* path, void (*each)(void*, const char*, const char*),
                     void* context) {
  each(context, path, path);  // the shell has expanded any pattern
  return 0;
}

bool isNotFound(ErrorCode code) { return code == ENOENT || code == ENOTDIR; }

bool isExists(ErrorCode code) { return code == EEXIST; }

bool isNotDownloaded(ErrorCode /*code*/) { return false; }  // no placeholders here

ErrorCode listFolder(const char* path, void (*each)(void*, const char*, EntryKind), void* context) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    const ErrorCode code = lastError();
    close(fd);
    return code;
  }
  ErrorCode code = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(folder);
    if (entry == nullptr) {
      code = lastError();  // 0 at the end of the folder
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    each(context, name, kindOf(fd, *entry));
  }
  closedir(folder);
  return code;
}

ErrorCode pathStatus(const char* path, FileStatus& status) {
  struct stat info;
  if (stat(path, &info) != 0) return lastError();
  fill(info, status);
  return 0;
}

ErrorCode handleStatus(FileHandle handle, FileStatus& status) {
  struct stat info;
  if (fstat(fdOf(handle), &info) != 0) return lastError();
  fill(info, status);
  return 0;
}

ErrorCode openForReading(const char* path, FileHandle& handle) {
  handle = kInvalidHandle;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return lastError();
  handle = FileHandle{std::intptr_t{fd}};
  return 0;
}

ErrorCode readAt(FileHandle handle, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count,
                 std::uint32_t& done) {
  done = 0;
  while (done < count) {
    const ssize_t n =
        pread(fdOf(handle), buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) break;
    done += static_cast<std::uint32_t>(n);
  }
  return 0;
}

ErrorCode createNewFile(const char* path, std::uint32_t mode, FileHandle& handle) {
  handle = kInvalidHandle;
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                      static_cast<mode_t>(mode & 07777));
  if (fd < 0) return lastError();
  handle = FileHandle{std::intptr_t{fd}};
  return 0;
}

ErrorCode writeAll(FileHandle handle, const std::uint8_t* data, std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    const ssize_t n = write(fdOf(handle), data + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return ENOSPC;  // a regular file that takes nothing is full
    done += static_cast<std::uint32_t>(n);
  }
  return 0;
}

ErrorCode flushFile(FileHandle handle) {
  while (fsync(fdOf(handle)) != 0) {
    if (errno != EINTR) return lastError();
  }
  return 0;
}

ErrorCode setOwner(FileHandle handle, std::uint32_t owner, std::uint32_t group) {
  return fchown(fdOf(handle), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0
             ? 0
             : lastError();
}

ErrorCode setMode(FileHandle handle, std::uint32_t mode) {
  return fchmod(fdOf(handle), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : lastError();
}

ErrorCode setTimes(FileHandle handle, FileTime accessed, FileTime modified) {
  const struct timespec times[2] = {timespecOf(accessed), timespecOf(modified)};
  return futimens(fdOf(handle), times) == 0 ? 0 : lastError();
}

ErrorCode closeHandle(FileHandle handle) {
  if (!isValid(handle)) return 0;
  // After close() fails the descriptor is gone all the same (Linux, and POSIX leaves it
  // open only on EINTR, which close never retries here).
  return close(fdOf(handle)) == 0 || errno == EINTR ? 0 : lastError();
}

ErrorCode renameOver(const char* from, const char* to) {
  return rename(from, to) == 0 ? 0 : lastError();
}

ErrorCode flushFolder(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  ErrorCode code = 0;
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot flush a folder; what they keep is theirs to keep.
    if (errno != EINVAL && errno != ENOTSUP) code = lastError();
    break;
  }
  close(fd);
  return code;
}

ErrorCode removeFile(const char* path) { return unlink(path) == 0 ? 0 : lastError(); }

ErrorCode removeEmptyFolder(const char* path) { return rmdir(path) == 0 ? 0 : lastError(); }

ErrorCode makeFolder(const char* path) {
  if (mkdir(path, 0777) == 0) return 0;
  const ErrorCode code = lastError();
  struct stat info;
  if (code == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return code;
}

ErrorCode canonicalPath(const char* path, char* buffer, std::size_t capacity) {
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return lastError();
  const std::size_t length = std::strlen(resolved);
  ErrorCode code = 0;
  if (length >= capacity) {
    code = ENAMETOOLONG;
  } else {
    std::memcpy(buffer, resolved, length + 1);
  }
  std::free(resolved);
  return code;
}

}  // namespace varnok::platform
