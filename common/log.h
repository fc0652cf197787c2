// Formatted trace and message output.
#pragma once

#include "common/run_state.h"

namespace varnok {

// printf-style output to `state.sink` (standard output when the sink has no writer), printed
// only when `state.verbosity` reaches `level`. "%S" takes a path or system text as a
// native byte string and prints it unchanged (bytes that are not valid UTF-8 included); the
// other conversions are printf's. On a terminal the text is on the screen when this returns;
// otherwise it is buffered until the next flush. Reads `state` only, so conversions on other
// threads may print at the same time, each to its own sink.
void logAt(const RunState& state, Verbosity level, const char* format, ...);

}  // namespace varnok
