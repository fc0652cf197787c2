// Formatted trace and message output.
#pragma once

namespace varnok {

// printf-style output to standard output, printed only when `runState.verbosity` is at
// least `level`. "%S" takes a path or system text as a native byte string and prints it
// unchanged (bytes that are not valid UTF-8 included); the other conversions are printf's.
// On a terminal the text is on the screen when this returns; otherwise it is buffered
// until the next flush.
void logAt(unsigned level, const char* format, ...);

}  // namespace varnok
