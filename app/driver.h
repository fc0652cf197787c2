#pragma once

#include "common/log.h"
#include "platform/platform.h"

namespace varnok {

// The whole run, printing to standard output: banner,
// arguments, input, output file with its overwrite prompt, the two buffers, the conversion,
// the write and the closing messages. Everything acquired is released in reverse order on
// every path. `argv[1]` is the input path, `argv[2]` the
// optional output path, both used as the bytes given.
void runDriver(int argc, char** argv);

// Creates the output file, asking on the terminal before it replaces an existing one, and
// prints through `log`. Gives the open file, or a File that holds none after printing why (a
// declined prompt prints nothing).
platform::File createOutputFile(const LogTarget& log, const char* path);

}  // namespace varnok
