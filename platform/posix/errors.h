// The POSIX layer's error codes: errno values, and the layer's own failures where the system
// sets no code, numbered beyond every errno value. errorText() gives the texts of both.
#pragma once

#include "platform/platform.h"

namespace varnok::platform::posix {

inline constexpr ErrorCode kSharingViolation = 0x10001;  // a holder keeps the file
inline constexpr ErrorCode kNotRegular = 0x10002;
inline constexpr ErrorCode kShortRead = 0x10003;   // the file ended before the request did
inline constexpr ErrorCode kShortWrite = 0x10004;  // the device took no more bytes

// The text of one of the codes above; nullptr for any other code.
const char* ownErrorText(ErrorCode code);

}  // namespace varnok::platform::posix
