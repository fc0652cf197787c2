// Runs the in-memory conversion on a byte block and collects what it printed and emitted.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/atom_builder.h"

namespace build {

struct Conversion {
  std::uint32_t count = 0;
  std::string trace;
  Blob output;  // the first `count` bytes of the output buffer
  Blob input;   // the input buffer after the run (rules patch it in place)
};

// Resets the process-wide state, then converts `input` in the given mode.
Conversion convert(const Blob& input, bool outputMode);

}  // namespace build

namespace build {

// The same, with the platform's allocation number `failAllocation` (counted from 1) failing.
Conversion convertFailingAllocation(const Blob& input, int failAllocation);

}  // namespace build
