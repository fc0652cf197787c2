// The read of a whole input file, the same on both layers: a large one in two halves at once,
// the far half on a thread of its own, so that page faults and the copying from the system's
// cache run on two processors. Built with exceptions, as starting a std::thread reports its
// failure by one; none leaves this file, and a thread that cannot be had reads nothing beside.

#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/read_span.h"

namespace varnok::platform {
namespace {

constexpr std::uint32_t kSplitReadFrom = std::uint32_t{16} << 20;

// On one processor a second thread would only take turns with the first.
bool secondThreadPays() {
  static const bool pays = processorCount() >= 2;
  return pays;
}

}  // namespace

ErrorCode readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count,
                    std::uint32_t& done) {
  if (count >= kSplitReadFrom && secondThreadPays()) {
    const std::uint32_t split = (count / 2) & ~((std::uint32_t{2} << 20) - 1);
    std::uint32_t farDone = 0;
    ErrorCode farFailure = 0;
    std::thread far;
    try {
      far = std::thread(
          [&] { farFailure = readSpan(handle, buffer, split, count - split, farDone); });
    } catch (const std::system_error&) {
      // No thread: the whole read on this one.
    }
    if (far.joinable()) {
      const ErrorCode nearFailure = readSpan(handle, buffer, 0, split, done);
      far.join();
      // The bytes read are those read without a gap from the start.
      if (nearFailure != 0) return nearFailure;
      done = split + farDone;
      return farFailure;
    }
  }
  return readSpan(handle, buffer, 0, count, done);
}

}  // namespace varnok::platform
