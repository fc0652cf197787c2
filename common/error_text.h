#pragma once

#include "platform/platform.h"

namespace varnok {

// The platform's text for `code` and one line break, as the one-file form's messages print
// it: cut to fit 256 characters with the line break and the terminator.
struct ErrorLine {
  char text[256];
};
ErrorLine errorLine(platform::Error error);

}  // namespace varnok
