// Loaded into the real binary with LD_PRELOAD by fs_faults_test.sh, to fail calls that no
// local file system fails on demand, each on a file whose name asks for it:
//   - close() of "*close-fails*": the descriptor is closed, then EDQUOT is answered, as a
//     quota or network file system reports a write it could not keep;
//   - flock() on "*lock-fails*": EWOULDBLOCK, as when another process takes the lock
//     between the file's creation and the run's own lock.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

bool named(int fd, const char* marker) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return strstr(path, marker) != nullptr;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int close(int fd) {
  static const auto realClose = next<int (*)(int)>("close");
  const bool fail = named(fd, "close-fails");
  const int result = realClose(fd);
  if (!fail || result != 0) return result;
  errno = EDQUOT;
  return -1;
}

extern "C" int flock(int fd, int operation) {
  static const auto realFlock = next<int (*)(int, int)>("flock");
  if (named(fd, "lock-fails")) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return realFlock(fd, operation);
}
