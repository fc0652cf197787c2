// The texts and kinds of the POSIX layer's error codes.

#include <cstring>

#include "platform/platform.h"
#include "platform/posix/errors.h"
#include "platform/posix/layer.h"

namespace varnok::platform {

namespace posix {

const char* ownErrorText(ErrorCode code) {
  switch (code) {
    case kSharingViolation:
      return "The file is in use by another process";
    case kNotRegular:
      return "Not a regular file";
    case kShortRead:
      return "The file ended before all of it was read";
    case kShortWrite:
      return "The device took no more bytes";
    default:
      return nullptr;
  }
}

}  // namespace posix

void errorText(ErrorCode code, char* buffer, std::size_t capacity) {
  if (capacity == 0) return;
  char text[256];
  // The GNU strerror_r gives a pointer that may or may not be `text`; both are fine here.
  const char* message = posix::ownErrorText(code);
  if (message == nullptr) message = strerror_r(static_cast<int>(code), text, sizeof text);
  std::size_t length = std::strlen(message);
  if (length >= capacity) length = capacity - 1;
  std::memcpy(buffer, message, length);
  buffer[length] = '\0';
}

bool isNotFound(ErrorCode code) { return code == ENOENT || code == ENOTDIR; }

bool isExists(ErrorCode code) { return code == EEXIST; }

bool isNotDownloaded(ErrorCode /*code*/) { return false; }  // no placeholders here

}  // namespace varnok::platform
