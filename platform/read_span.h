// What both layers give the whole-file read above them (platform/whole_read.cpp). Not part of
// the tool's platform interface.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace varnok::platform {

// Reads bytes `from` to `from + count` of the file into the same place of `buffer`, in as
// many calls as it takes, each at its own offset, so that two threads can read two parts of
// one file at once. `done` is the bytes read, less than `count` only with an error (the
// file ended, or the system's).
ErrorCode readSpan(FileHandle handle, std::uint8_t* buffer, std::uint32_t from, std::uint32_t count,
                   std::uint32_t& done);

}  // namespace varnok::platform
