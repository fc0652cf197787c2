// Runs the in-memory conversion on a byte block and collects what it printed and emitted.
// Each run catches its trace through a sink of its own, so runs on different threads do not
// meet. Every run also checks that the input stays as it was and that the report's `changed`
// says whether the output differs from it.
#pragma once

#include <cstdint>
#include <string>

#include "atoms/convert.h"
#include "tests/support/atom_builder.h"

namespace build {

struct Conversion {
  std::uint32_t count = 0;
  std::string trace;
  Blob output;  // the first `count` bytes of the output buffer
  Blob input;   // the input buffer after the run
  varnok::Refusal refusal = varnok::Refusal::none;
  std::uint32_t purchaseTypesDropped = 0;
  std::uint32_t purchaseTypesLeft = 0;
  bool changed = false;
};

// Converts `input` in the given mode, printing the whole trace (or as much as `verbosity`
// prints: a library run's conversion prints nothing).
Conversion convert(const Blob& input, bool outputMode,
                   varnok::Verbosity verbosity = varnok::Verbosity::trace);

}  // namespace build

namespace build {

// The same in output mode, with the conversion's allocation number `failAllocation` (counted
// from 1, of those made with new (std::nothrow) on this thread) failing.
Conversion convertFailingAllocation(const Blob& input, int failAllocation);

// A LogSink that appends to the std::string at `context`.
void appendToString(void* context, const char* text, std::size_t length);

}  // namespace build
