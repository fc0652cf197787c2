// The program's own allocation functions. The tool is built without exceptions, so the
// standard ones would end the process with std::bad_alloc on the first allocation that
// fails. Here the forms that may fail (std::nothrow, used for every buffer of a file's size)
// answer nullptr, which their callers report as that file's failure; the others take the
// calling thread's reserve (library/allocation.h) and try again, and only when it is spent too
// does the process end, saying why, with status 2. A sanitized build leaves this file out
// (app/CMakeLists.txt): the sanitizers must see every allocation.

#include <cstddef>
#include <cstdlib>
#include <new>

#include "library/allocation.h"
#include "platform/platform.h"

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
