// The command line of a library run, read by CLI11 (library/options.cpp, the one file of the
// tool built with exceptions: they never leave it).
#pragma once

#include <string>
#include <vector>

#include "library/mode.h"

namespace varnok {

struct LibraryOptions {
  LibraryMode mode = LibraryMode::check;
  std::string into;  // --into DIR
  std::vector<std::string> paths;
  unsigned jobs = 0;  // 0: as many as the processors the process may use
  bool json = false;
  bool quiet = false;
  bool keepTimes = false;  // --keep-times: in place, a patched file keeps its times
};

enum class ParseOutcome { run, help, version, usageError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::usageError;
  LibraryOptions options;
  std::string message;  // what is wrong, for usageError
};

// Reads `argv[1]`... as the options and operands of a library run. Never prints.
ParseResult parseLibraryArguments(int argc, char** argv);

// The short usage, printed with a usage error, and the full usage of every form (--help).
extern const char* const kLibraryShortUsage;
extern const char* const kLibraryFullUsage;

}  // namespace varnok
