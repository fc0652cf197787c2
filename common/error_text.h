#pragma once

namespace varnok {

// The text of the most recent error that the platform layer recorded, ending with one line
// break. Written into one shared buffer of 256 characters, which each call overwrites.
const char* lastErrorText();

}  // namespace varnok
