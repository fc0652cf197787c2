// The read of a whole input file, the same on both layers: a large one in two halves at once,
// the far half on a helper thread, so that page faults and the copying from the system's
// cache run on two processors. Where the caller allows no helper, or none pays or can be had,
// the whole read is done on the caller's thread.

#include <thread>

#include "platform/platform.h"
#include "platform/read_span.h"

namespace varnok::platform {
namespace {

constexpr std::uint32_t kSplitReadFrom = std::uint32_t{16} << 20;

// Reads bytes `from` to `from + count` of the file into the same place of `buffer`; the file
// ending before them is an error here. readAt() leaves the file position alone, so two
// threads can read two parts of one file at once.
Error readSpan(const File& file, std::uint8_t* buffer, std::uint32_t from, std::uint32_t count) {
  const Expected<std::uint32_t> done = readAt(file, from, buffer + from, count);
  if (!done.ok()) return done.error();
  return *done < count ? fileEndedError() : Error();
}

// The far half's read, and what it gives, for the helper that does it.
struct FarRead {
  const File& file;
  std::uint8_t* buffer;
  std::uint32_t from;
  std::uint32_t count;
  Error failure;
};

void readFarHalf(void* argument) {
  auto* far = static_cast<FarRead*>(argument);
  far->failure = readSpan(far->file, far->buffer, far->from, far->count);
}

}  // namespace

Error readWhole(const File& file, std::uint8_t* buffer, std::uint32_t count, Helper helper) {
  if (count >= kSplitReadFrom && helperPays(helper)) {
    const std::uint32_t split = (count / 2) & ~((std::uint32_t{2} << 20) - 1);
    FarRead far{file, buffer, split, count - split, {}};
    std::thread thread;
    if (startThread(thread, readFarHalf, &far)) {
      const Error nearFailure = readSpan(file, buffer, 0, split);
      thread.join();
      return nearFailure ? nearFailure : far.failure;
    }
  }
  return readSpan(file, buffer, 0, count);
}

}  // namespace varnok::platform
