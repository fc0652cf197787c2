#include <cstddef>
#include <cstdlib>
#include <new>

#include "app/driver.h"
#include "library/allocation.h"
#include "library/library.h"
#include "platform/platform.h"

// The program's own allocation functions. The tool is built without exceptions, so the
// standard ones would end the process with std::bad_alloc on the first allocation that
// fails. Here the forms that may fail (std::nothrow, used for every buffer of a file's size)
// answer nullptr, which their callers report as that file's failure; the others take the
// calling thread's reserve (library/allocation.h) and try again, and only when it is spent too
// does the process end, saying why, with status 2. The sanitizers keep theirs: they must see
// every allocation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNOK_OWN_ALLOCATION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNOK_OWN_ALLOCATION 0
#endif
#endif
#if !defined(VARNOK_OWN_ALLOCATION)
#define VARNOK_OWN_ALLOCATION 1
#endif

#if VARNOK_OWN_ALLOCATION

namespace {

[[noreturn]] void outOfMemory() {
  static const char message[] = "varnok: out of memory\n";
  varnok::platform::writeStderr(message, sizeof message - 1);
  std::_Exit(2);
}

void* allocate(std::size_t size) {
  for (;;) {
    // malloc(0) may answer nullptr; new must give a real pointer.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    if (!varnok::spendAllocationReserve()) outOfMemory();
  }
}

void* allocateOrNull(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

#endif

int varnok::programMain(int argc, char** argv) {
  platform::startProcess();
  // An argument list that starts with "--" is a library run, with an exit status of its own.
  if (isLibraryForm(argc, argv)) return runLibrary(argc, argv);
  runDriver(argc, argv);
  platform::closingPause();
  return 0;  // every run of one file, success or failure, ends with status 0
}

#if !defined(_WIN32)
// On Windows the entry is the platform layer's wmain(), which converts the wide arguments.
int main(int argc, char** argv) { return varnok::programMain(argc, argv); }
#endif
