// Files on POSIX systems: the input and the output of a run of one file; the files that
// library runs read, copy and patch in place, their status, renames and removal.
//
// "No sharing" is an exclusive, non-blocking flock() held from open to close. flock()
// locks belong to an open file description, so a second open of the same file conflicts
// even inside this process: that is what stops the output step from replacing the input,
// whatever path (a symlink, a hard link) names it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/posix/errors.h"
#include "platform/posix/layer.h"
#include "platform/read_span.h"

namespace varnok::platform {

using posix::fdOf;
using posix::lastError;
using posix::timeOf;
using posix::timespecOf;

namespace {

// The input that this thread holds open, so that its output step can refuse the same file
// without relying on the lock alone (a file system without flock() support takes any lock).
struct HeldInput {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};
thread_local HeldInput heldInput;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isHeldInput(const struct stat& info) {
  return heldInput.fd >= 0 && info.st_dev == heldInput.device && info.st_ino == heldInput.inode;
}

// True when `info` is the regular file that standard output or standard error writes to
// (`varnok in out > out`): replacing it would empty the file under the trace, which then
// overwrites the converted bytes. A device (a terminal, /dev/null) is no such conflict.
bool isOwnStandardStream(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && sameFile(stream, info)) return true;
  }
  return false;
}

bool lockExclusive(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  // A file system without flock() support still opens; only a conflicting holder refuses.
  return errno != EWOULDBLOCK;
}

bool clearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

namespace {

// The one-file input, held exclusively.
Error openInput(const char* path, File& file) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return lastError();
  struct stat info;
  Error code;
  if (fstat(fd, &info) != 0) {
    code = lastError();
  } else if (S_ISDIR(info.st_mode)) {
    code = Error(EISDIR);
  } else if (!lockExclusive(fd)) {
    code = posix::kSharingViolation;
  }
  if (code) {
    close(fd);
    return code;
  }
  heldInput = HeldInput{fd, info.st_dev, info.st_ino};
  file = File(std::intptr_t{fd});
  return {};
}

// The one-file output, held exclusively: made new, or replacing the file of that name.
Error createOutput(const char* path, bool replace, File& file) {
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (replace ? 0 : O_EXCL);
  const int fd = open(path, flags, 0666);
  if (fd < 0) return lastError();
  struct stat info;
  Error code;
  if (fstat(fd, &info) != 0) {
    code = lastError();
  } else if (isHeldInput(info) || isOwnStandardStream(info) || !lockExclusive(fd)) {
    code = posix::kSharingViolation;
  } else if (replace && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    // Emptied only now that it is known to be nobody else's; a device is written as it is.
    code = lastError();
  } else if (!clearNonBlocking(fd)) {
    code = lastError();
  }
  if (!code) {
    file = File(std::intptr_t{fd});
    return {};
  }
  // A file that this call created itself is removed again, if the name still leads to it.
  struct stat named;
  if (!replace && lstat(path, &named) == 0 && fstat(fd, &info) == 0 && sameFile(named, info)) {
    unlink(path);
  }
  close(fd);
  return code;
}

}  // namespace

Error notRegularFile() { return posix::kNotRegular; }

Error fileEndedError() { return posix::kShortRead; }

Error File::close() {
  if (!isOpen()) return {};
  const int fd = static_cast<int>(std::exchange(native_, kNone));
  if (heldInput.fd == fd) heldInput = HeldInput{};
  // Linux closes the descriptor even when close() fails, also on EINTR: it is never retried.
  return ::close(fd) == 0 ? Error() : lastError();
}

// ---- The files of library runs, and the in-place patch --------------------------------

namespace posix {

void fillStatus(const struct stat& info, FileStatus& status) {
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

}  // namespace posix

namespace {

constexpr int kPatchFlags = O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

Expected<FileStatus> fileStatus(const File& file) {
  struct stat info;
  if (fstat(fdOf(file), &info) != 0) return lastError();
  FileStatus status;
  posix::fillStatus(info, status);
  return status;
}

namespace {

Error openForReading(const char* path, bool followLink, File& file) {
  const int fd =
      open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return lastError();
  file = File(std::intptr_t{fd});
  return {};
}

Error createNewFile(const char* path, std::uint32_t mode, File& file) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                      static_cast<mode_t>(mode & 07777));
  if (fd < 0) return lastError();
  file = File(std::intptr_t{fd});
  return {};
}

Error openForPatch(const char* path, const FileStatus& planned, File& file);

}  // namespace

Expected<File> openFile(const char* path, Disposition disposition, const OpenFlags& flags) {
  File file;
  Error code;
  switch (disposition) {
    case Disposition::read:
      code = flags.exclusive ? openInput(path, file) : openForReading(path, flags.followLink, file);
      break;
    case Disposition::createNew:
      code =
          flags.exclusive ? createOutput(path, false, file) : createNewFile(path, flags.mode, file);
      break;
    case Disposition::replace:
      code = createOutput(path, true, file);
      break;
    case Disposition::patch:
      code = flags.planned != nullptr ? openForPatch(path, *flags.planned, file) : Error(EINVAL);
      break;
  }
  if (code) return code;
  return file;
}

Expected<std::uint32_t> readAt(const File& file, std::uint64_t offset, std::uint8_t* buffer,
                               std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    const ssize_t n =
        pread(fdOf(file), buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) break;
    done += static_cast<std::uint32_t>(n);
  }
  return done;
}

Error writeAll(const File& file, const std::uint8_t* data, std::uint32_t count,
               std::uint64_t offset) {
  std::uint32_t done = 0;
  while (done < count) {
    const ssize_t n = offset == kAtPosition ? write(fdOf(file), data + done, count - done)
                                            : pwrite(fdOf(file), data + done, count - done,
                                                     static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return Error(ENOSPC);  // a file that takes nothing is full
    done += static_cast<std::uint32_t>(n);
  }
  return {};
}

Error flush(const File& file, Flush what) {
  while ((what == Flush::all ? fsync(fdOf(file)) : fdatasync(fdOf(file))) != 0) {
    if (errno != EINTR) return lastError();
  }
  return {};
}

Error setMode(const File& file, std::uint32_t mode) {
  return fchmod(fdOf(file), static_cast<mode_t>(mode & 07777)) == 0 ? Error() : lastError();
}

Error setTimes(const File& file, FileTime accessed, FileTime modified) {
  const struct timespec times[2] = {timespecOf(accessed), timespecOf(modified)};
  return futimens(fdOf(file), times) == 0 ? Error() : lastError();
}

Error removeFile(const char* path) { return unlink(path) == 0 ? Error() : lastError(); }

namespace {

bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// The last way to give `from` the name `to` without replacing a file: the name reserved by an
// exclusive creation, then `from` renamed over the reservation, which is removed again if the
// rename fails and it is still the empty file made here.
Error renameOverReservation(const char* from, const char* to) {
  const int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  struct stat reserved {};
  const bool known = fstat(fd, &reserved) == 0;
  close(fd);
  if (rename(from, to) == 0) return {};
  const Error code = lastError();
  struct stat now {};
  if (known && lstat(to, &now) == 0 && now.st_dev == reserved.st_dev &&
      now.st_ino == reserved.st_ino && now.st_size == 0) {
    unlink(to);
  }
  return code;
}

}  // namespace

Error renameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return {};
  if (!unsupported(errno)) return lastError();
  // A file system without the flag: a second name made only if none exists, then the first
  // one removed. A crash between them leaves both names, never a replaced file.
  if (link(from, to) == 0) {
    unlink(from);
    return {};
  }
  // Nor hard links (FUSE exFAT, FAT: EPERM).
  if (errno != EPERM && !unsupported(errno)) return lastError();
  return renameOverReservation(from, to);
}

Error renameReplace(const char* from, const char* to) {
  return rename(from, to) == 0 ? Error() : lastError();
}

TimeGranularity timeGranularity(const File& file) {
  // The file system types, as statfs() gives them (linux/magic.h).
  constexpr unsigned long kFat = 0x4d44;
  constexpr unsigned long kExFat = 0x2011BAB0;
  constexpr unsigned long kHfsPlus = 0x482b;
  constexpr unsigned long kNtfs3 = 0x7366746e;
  struct statfs info {};
  if (fstatfs(fdOf(file), &info) != 0) return {};
  switch (static_cast<unsigned long>(info.f_type)) {
    case kFat:
      return {2'000'000'000, true};
    case kExFat:
      return {10'000'000, false};
    case kHfsPlus:
      return {1'000'000'000, false};
    case kNtfs3:
      return {100, false};
    default:
      return {};
  }
}

namespace {

// The status of the open file `fd`, and whether it is the planned file.
Error provenFile(int fd, const FileStatus& planned, bool& same) {
  struct stat info;
  if (fstat(fd, &info) != 0) return lastError();
  FileStatus now;
  posix::fillStatus(info, now);
  same = isPlannedFile(now, planned);
  return {};
}

// Opens for writing the file that `reader` holds, whatever its name leads to by now: the
// system's link for the descriptor reaches the open file itself, never a name.
int reopenForWriting(int reader) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", reader);
  return open(self, kPatchFlags);
}

}  // namespace

// Every handle that may change the file is proven first. A name is opened following its
// links, as the walk takes links to files: whatever the name leads to, the descriptor's own
// device and inode decide, before any byte or bit of the file changes.
namespace {

Error openForPatch(const char* path, const FileStatus& planned, File& file) {
  bool same = false;
  int fd = open(path, kPatchFlags);
  if (fd >= 0) {
    const Error code = provenFile(fd, planned, same);
    if (code || !same) {
      close(fd);
      return code;
    }
    file = File(std::intptr_t{fd});
    return {};
  }
  const Error denied = lastError();
  if (denied != Error(EACCES)) return denied;
  // A read-only file: proven through a reading descriptor, made writable through it only if
  // it is the caller's own, opened for writing from that descriptor, and read-only again at
  // once. The writing descriptor keeps its access (it is checked at the opening), so the file
  // is writable for the microseconds between two fchmod() calls, not for the patch.
  const int reader = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (reader < 0) return denied;
  struct stat info;
  Error code = provenFile(reader, planned, same);
  if (!code && same && fstat(reader, &info) != 0) code = lastError();
  if (code || !same) {
    close(reader);
    return code;
  }
  const auto mode = static_cast<mode_t>(info.st_mode & 07777);
  if (info.st_uid != geteuid() || (mode & S_IWUSR) != 0 || fchmod(reader, mode | S_IWUSR) != 0) {
    close(reader);
    return denied;
  }
  fd = reopenForWriting(reader);
  // Without /proc there is no way to a writing descriptor but the name: the file stays as
  // it is, and is denied as before.
  code = fd >= 0 ? Error() : errno == ENOENT ? denied : lastError();
  // Should the bits not come back here, restoreMode() tries again after the patch.
  fchmod(reader, mode);
  close(reader);
  if (fd < 0) return code;
  file = File(std::intptr_t{fd});
  return {};
}

}  // namespace

Expected<bool> lockForPatch(const File& file) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // the whole file: start 0, length 0
  unsigned waited = 0;
  unsigned pause = 1;
  for (;;) {
    if (fcntl(fdOf(file), F_OFD_SETLK, &lock) == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      // A file system (or kernel) without these locks: the patch goes on without one.
      if (unsupported(errno) || errno == ENOLCK) return false;
      return lastError();
    }
    if (waited >= kPatchLockWait || interruptRequested()) return true;
    const struct timespec nap = {0, static_cast<long>(pause) * 1000000L};
    nanosleep(&nap, nullptr);
    waited += pause;
    pause = pause * 2 > 50 ? 50 : pause * 2;
  }
}

Error restoreMode(const File& file, std::uint32_t mode) {
  struct stat info;
  if (fstat(fdOf(file), &info) != 0) return lastError();
  if ((info.st_mode & 07777) == (mode & 07777)) return {};
  return fchmod(fdOf(file), static_cast<mode_t>(mode & 07777)) == 0 ? Error() : lastError();
}

}  // namespace varnok::platform
