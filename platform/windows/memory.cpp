// Memory on Windows: the blocks that hold a whole file.

#include <cstdint>
#include <new>

#include "platform/platform.h"

namespace varnok::platform {

// Plain heap blocks: the page-fault costs that the POSIX layer spreads over helper threads
// are not measured here, so readying a block does nothing.
std::uint8_t* allocateBlock(std::uint32_t size) { return new (std::nothrow) std::uint8_t[size]; }

void prepareToFill(std::uint8_t* /*block*/, std::uint32_t /*size*/, Helper /*helper*/) {}

void releaseBlock(std::uint8_t* block, std::uint32_t /*size*/) { delete[] block; }

}  // namespace varnok::platform
