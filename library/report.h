// The printers of a library run's records: each turns records into what the user reads, as text
// lines or as JSON objects (one per line). None of them prints; the run writes what they give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "library/record.h"

namespace varnok {

// "clean PATH", "purchase data PATH: apID ownr", "scrubbed PATH: apID removed, 151 bytes
// saved" (in place, where the size stays: "scrubbed PATH: apID removed"), "unchanged PATH",
// "up to date PATH", "refused PATH: REASON" or "failed PATH: REASON", with "; truncated" after
// it for a file whose media data runs past its end, and its line break.
// The path is shown by shownPath(): one line per file, whatever its name.
std::string recordLine(const FileRecord& record, LibraryMode mode);

// A path as a terminal line shows it: each control character escaped as C writes it (\n,
// \t, \r, \a, \b, \v, \f) or in octal (\033 for ESC, \177 for DEL, \302\233 for the
// UTF-8 of U+009B), also a byte 0x80 to 0x9F that is no part of a UTF-8 character; every
// other byte as it is, invalid UTF-8 included.
std::string shownPath(std::string_view path);

// With --quiet only the records that need a look are printed: all but clean, scrubbed,
// unchanged and up-to-date ones; a scrubbed one is printed when something of it could not be
// put back (it has a reason), and a truncated file's always.
bool shownWhenQuiet(const FileRecord& record);

// One JSON object on one line: path, status, types, bytes_before, bytes_after, reason (and
// output for --into, and "truncated": true for a file whose media data runs past its end). A path
// that is not valid UTF-8 is given twice: as "path", each byte that is not part of a valid UTF-8
// sequence shown as U+FFFD, and exactly as "path_bytes", its bytes in hexadecimal digits.
std::string recordJson(const FileRecord& record, LibraryMode mode);

// The line of a temporary file that a killed run left and this run removed: "removed PATH",
// and as JSON {"removed": PATH} (with "removed_bytes" for a path that is not valid UTF-8).
// For a check, which removes nothing: "leftover PATH: a temporary file of an interrupted run",
// and {"leftover": PATH}.
std::string leftoverLine(const std::string& path, LibraryMode mode);
std::string leftoverJson(const std::string& path, LibraryMode mode);

// The names of the purchase item types in `types`, in the order apID ownr purd pinf,
// separated by one blank.
std::string typeNames(std::uint32_t types);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view text);

// The status line redrawn on a terminal: "37/200 files  296 MiB done  1.2 s  PATH" (the
// size of the files done, whatever of them was read), cut to `columns` - 1 characters by
// dropping the front of the path, which is shown by shownPath().
std::string progressLine(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                         double seconds, std::string_view current, unsigned columns);

// The status line while the folders are walked: "walking: 120 folders, 3400 files  2.1 s".
std::string walkProgressLine(std::uint64_t folders, std::uint64_t files, double seconds);

}  // namespace varnok
