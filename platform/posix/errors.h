// The POSIX layer's error codes: errno values, and the layer's own failures where the system
// sets no code, numbered beyond every errno value. errorText() gives the texts of both.
#pragma once

#include "platform/platform.h"

namespace varnok::platform::posix {

inline constexpr Error kSharingViolation{0x10001};  // a holder keeps the file
inline constexpr Error kNotRegular{0x10002};
inline constexpr Error kShortRead{0x10003};  // the file ended before the request did

// The text of one of the codes above; nullptr for any other code.
const char* ownErrorText(Error error);

}  // namespace varnok::platform::posix
