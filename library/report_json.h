// The JSON printer of a library run: one object per line for each record, each leftover and
// the summary. None of them prints; the printer (library/printer.h) writes what they give.
#pragma once

#include <string>

#include "library/mode.h"
#include "library/record.h"
#include "library/summary.h"

namespace varnok {

// One JSON object on one line: path, status, types, bytes_before, bytes_after, reason (and
// output for --into, and "truncated": true for a file whose media data runs past its end). A path
// that is not valid UTF-8 is given twice: as "path", each byte that is not part of a valid UTF-8
// sequence shown as U+FFFD, and exactly as "path_bytes", its bytes in hexadecimal digits.
std::string recordJson(const FileRecord& record, LibraryMode mode);

// The object of a temporary file that a killed run left and this run removed: {"removed":
// PATH} (with "removed_bytes" for a path that is not valid UTF-8); for a check, which removes
// nothing, {"leftover": PATH}.
std::string leftoverJson(const std::string& path, LibraryMode mode);

// The last object: {"summary": {"files": N, "clean": N, ..., "seconds": S, "interrupted": B}}.
std::string summaryJson(const Summary& summary, LibraryMode mode);

}  // namespace varnok
