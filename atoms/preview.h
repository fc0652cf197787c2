// The trace's picture of a raw run, and the copy of the run into the output made in the same
// pass over its bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace varnok {

// Fills `text` (of `capacity` bytes, at least 8) with a short printable picture of `data`:
// its longest run of printable bytes when that is 4 or longer, else its first bytes in hex.
// Reads `length` bytes of `data`; writes `capacity` bytes of `text`, terminator included.
void previewBytes(char* text, std::size_t capacity, const std::uint8_t* data, std::uint32_t length);

// previewBytes of `data`, copying its `length` bytes to `out` in the same pass. A run of 4 MiB
// or more is done in two halves, the far one on a helper thread where `helper` allows one,
// it pays (platform::helperPays()) and one can be had.
void copyAndPreviewBytes(char* text, std::size_t capacity, const std::uint8_t* data,
                         std::uint32_t length, std::uint8_t* out, platform::Helper helper);

}  // namespace varnok
