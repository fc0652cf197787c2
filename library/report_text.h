// The text printer of a library run's records: each turns a record into the line the user
// reads. None of them prints; the printer (library/printer.h) writes what they give.
#pragma once

#include <cstdint>
#include <string>

#include "library/mode.h"
#include "library/record.h"

namespace varnok {

// "clean PATH", "purchase data PATH: apID ownr", "scrubbed PATH: apID removed, 151 bytes
// saved" (in place, where the size stays: "scrubbed PATH: apID removed"), "unchanged PATH",
// "up to date PATH", "refused PATH: REASON" or "failed PATH: REASON", with "; truncated" after
// it for a file whose media data runs past its end, and its line break.
// The path is shown by escapedForTerminal(): one line per file, whatever its name.
std::string recordLine(const FileRecord& record, LibraryMode mode);

// With --quiet only the records that need a look are printed: all but clean, scrubbed,
// unchanged and up-to-date ones; a scrubbed one is printed when something of it could not be
// put back (it has a reason), and a truncated file's always.
bool shownWhenQuiet(const FileRecord& record);

// The line of a temporary file that a killed run left and this run removed: "removed PATH".
// For a check, which removes nothing: "leftover PATH: a temporary file of an interrupted run".
std::string leftoverLine(const std::string& path, LibraryMode mode);

// The names of the purchase item types in `types`, in the order apID ownr purd pinf,
// separated by one blank.
std::string typeNames(std::uint32_t types);

}  // namespace varnok
