// Paths and folders on POSIX systems: a path's root and full form, the listing of a folder,
// the status of what a path names, and the folders a run makes.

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
#include "platform/posix/layer.h"

namespace varnok::platform {

using posix::lastError;
using posix::timespecOf;

namespace {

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

bool isPathSeparator(char c) { return c == '/'; }

char pathSeparator() { return '/'; }

std::size_t rootLength(const char* path, std::size_t length) {
  return length > 0 && path[0] == '/' ? 1 : 0;
}

Error fullPath(const char* path, char* buffer, std::size_t capacity) {
  const std::size_t length = std::strlen(path);
  if (length >= capacity) return Error(ENAMETOOLONG);
  std::memcpy(buffer, path, length + 1);
  return {};
}

Error expandPath(const char* path, void (*each)(void*, const char*, const char*), void* context) {
  each(context, path, path);  // the shell has expanded any pattern
  return {};
}

Error listFolder(const char* path, void (*each)(void*, const char*, EntryKind), void* context) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    const Error code = lastError();
    close(fd);
    return code;
  }
  Error code;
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

Error pathStatus(const char* path, FileStatus& status) {
  struct stat info;
  if (stat(path, &info) != 0) return lastError();
  posix::fillStatus(info, status);
  return {};
}

Error removeEmptyFolder(const char* path) { return rmdir(path) == 0 ? Error() : lastError(); }

Error makeFolder(const char* path) {
  if (mkdir(path, 0777) == 0) return {};
  const Error code = lastError();
  struct stat info;
  if (code.code() == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return code;
}

Error canonicalPath(const char* path, char* buffer, std::size_t capacity) {
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return lastError();
  const std::size_t length = std::strlen(resolved);
  Error code;
  if (length >= capacity) {
    code = Error(ENAMETOOLONG);
  } else {
    std::memcpy(buffer, resolved, length + 1);
  }
  std::free(resolved);
  return code;
}

Error setFolderAttributes(const char* path, std::uint32_t mode, FileTime accessed,
                          FileTime modified) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  const struct timespec times[2] = {timespecOf(accessed), timespecOf(modified)};
  Error code;
  // The times after the bits: a folder without the owner's write bit still takes them.
  if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) code = lastError();
  if (futimens(fd, times) != 0 && !code) code = lastError();
  close(fd);
  return code;
}

}  // namespace varnok::platform
