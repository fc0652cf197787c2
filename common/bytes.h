// Big-endian field access on byte buffers. Every size, count, offset and time in the
// file format is big-endian; callers cut a span of exactly four bytes first, so a read
// or write can never reach past the data it was given.
#pragma once

#include <cstdint>
#include <span>

namespace varnok {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// True when [offset, offset + length) lies inside a block of `size` bytes. Nothing wraps.
constexpr bool fitsIn(std::uint32_t size, std::uint32_t offset, std::uint32_t length) {
  return offset <= size && length <= size - offset;
}

constexpr std::uint32_t readBE32(std::span<const std::uint8_t, 4> b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
         std::uint32_t{b[3]};
}

constexpr std::uint64_t readBE64(std::span<const std::uint8_t, 8> b) {
  return std::uint64_t{readBE32(b.first<4>())} << 32 | readBE32(b.last<4>());
}

constexpr void writeBE32(std::span<std::uint8_t, 4> b, std::uint32_t value) {
  b[0] = static_cast<std::uint8_t>(value >> 24);
  b[1] = static_cast<std::uint8_t>(value >> 16);
  b[2] = static_cast<std::uint8_t>(value >> 8);
  b[3] = static_cast<std::uint8_t>(value);
}

}  // namespace varnok
