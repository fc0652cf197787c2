// The read of a whole input file, the same on both layers: a large one in two halves at once,
// the far half on a helper thread, so that page faults and the copying from the system's
// cache run on two processors. Where no helper pays or none can be had, the whole read is
// done on the caller's thread.

#include <thread>

#include "platform/platform.h"
#include "platform/read_span.h"

namespace varnok::platform {
namespace {

constexpr std::uint32_t kSplitReadFrom = std::uint32_t{16} << 20;

// Reads bytes `from` to `from + count` of the file into the same place of `buffer`; the file
// ending before them is an error here. readAt() leaves the file position alone, so two
// threads can read two parts of one file at once.
ErrorCode readSpan(FileHandle handle, std::uint8_t* buffer, std::uint32_t from, std::uint32_t count,
                   std::uint32_t& done) {
  if (const ErrorCode failed = readAt(handle, from, buffer + from, count, done)) return failed;
  return done < count ? fileEndedError() : 0;
}

// The far half's read, and what it gives, for the helper that does it.
struct FarRead {
  FileHandle handle;
  std::uint8_t* buffer;
  std::uint32_t from;
  std::uint32_t count;
  std::uint32_t done = 0;
  ErrorCode failure = 0;
};

void readFarHalf(void* argument) {
  auto* far = static_cast<FarRead*>(argument);
  far->failure = readSpan(far->handle, far->buffer, far->from, far->count, far->done);
}

}  // namespace

ErrorCode readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count,
                    std::uint32_t& done) {
  if (count >= kSplitReadFrom && helpersPay()) {
    const std::uint32_t split = (count / 2) & ~((std::uint32_t{2} << 20) - 1);
    FarRead far{handle, buffer, split, count - split};
    std::thread helper;
    if (startThread(helper, readFarHalf, &far)) {
      const ErrorCode nearFailure = readSpan(handle, buffer, 0, split, done);
      helper.join();
      // The bytes read are those read without a gap from the start.
      if (nearFailure != 0) return nearFailure;
      done = split + far.done;
      return far.failure;
    }
  }
  return readSpan(handle, buffer, 0, count, done);
}

}  // namespace varnok::platform
