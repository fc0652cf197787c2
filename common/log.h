// Formatted trace and message output.
#pragma once

#include <cstddef>

namespace varnok {

// What is printed: nothing (a library run), the messages of the one-file forms (banner, file
// names, what went wrong), or those and the trace of every atom and rule.
enum class Verbosity { silent, messages, trace };

// Where logAt sends its text. With `write` null the text goes to the process's standard
// output (platform::writeStdout), as for the command-line driver; otherwise `write` is called
// with `context` and each formatted message, not terminated.
struct LogSink {
  void (*write)(void* context, const char* text, std::size_t length) = nullptr;
  void* context = nullptr;
};

// How much is printed, and where to.
struct LogTarget {
  Verbosity verbosity = Verbosity::silent;
  LogSink sink;
};

// printf-style output to `target.sink` (standard output when the sink has no writer), printed
// only when `target.verbosity` reaches `level`. "%S" takes a path or system text as a
// native byte string and prints it unchanged (bytes that are not valid UTF-8 included); the
// other conversions are printf's. On a terminal the text is on the screen when this returns;
// otherwise it is buffered until the next flush. Reads `target` only, so conversions on other
// threads may print at the same time, each to its own sink.
void logAt(const LogTarget& target, Verbosity level, const char* format, ...);

}  // namespace varnok
