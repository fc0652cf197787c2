// What both layers give the read of a whole file above them (platform/whole_read.cpp). Not
// part of the tool's platform interface.
#pragma once

#include "platform/platform.h"

namespace varnok::platform {

// The error of a read that the file's end cut short: readAt() reports none.
Error fileEndedError();

}  // namespace varnok::platform
