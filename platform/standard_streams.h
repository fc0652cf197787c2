// What both layers give the buffering of standard output above them
// (platform/standard_output.cpp). Not part of the tool's platform interface.
#pragma once

#include <cstddef>

namespace varnok::platform {

// True when standard output is kept until a flush (a file, a pipe), false when it is written
// at once (a terminal, a console). Asked once.
bool stdoutBuffered();

// Write all of `text` to the stream as the system takes it (on Windows a console's as UTF-16,
// a redirected stream's with "\r\n" line breaks). A closed or full stream loses the text,
// never the run; a failure on standard output is kept for stdoutError().
void writeStdoutNow(const char* text, std::size_t length);
void writeStderrNow(const char* text, std::size_t length);

}  // namespace varnok::platform
