// The texts and kinds of the POSIX layer's error codes.

#include <cstring>

#include "platform/platform.h"
#include "platform/posix/errors.h"
#include "platform/posix/layer.h"

namespace varnok::platform {

namespace posix {

const char* ownErrorText(Error error) {
  if (error == kSharingViolation) return "The file is in use by another process";
  if (error == kNotRegular) return "Not a regular file";
  if (error == kShortRead) return "The file ended before all of it was read";
  return nullptr;
}

}  // namespace posix

void errorText(Error error, char* buffer, std::size_t capacity) {
  if (capacity == 0) return;
  char text[256];
  // The GNU strerror_r gives a pointer that may or may not be `text`; both are fine here.
  const char* message = posix::ownErrorText(error);
  if (message == nullptr) message = strerror_r(static_cast<int>(error.code()), text, sizeof text);
  std::size_t length = std::strlen(message);
  if (length >= capacity) length = capacity - 1;
  std::memcpy(buffer, message, length);
  buffer[length] = '\0';
}

bool isNotFound(Error error) { return error.code() == ENOENT || error.code() == ENOTDIR; }

bool isExists(Error error) { return error.code() == EEXIST; }

bool isNotDownloaded(Error /*error*/) { return false; }  // no placeholders here

}  // namespace varnok::platform
