// The printers of a library run: each turns records into what the user reads, as text lines
// or as JSON objects (one per line). None of them prints; the run writes what they give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/library_record.h"

namespace varnok {

// "clean PATH", "purchase data PATH: apID ownr", "scrubbed PATH: apID removed, 151 bytes
// saved" (in place, where the size stays: "scrubbed PATH: apID removed"), "unchanged PATH",
// "up to date PATH", "refused PATH: REASON" or "failed PATH: REASON", with its line break.
// The path is printed as the bytes it is.
std::string recordLine(const FileRecord& record, LibraryMode mode);

// "1234 files: 1200 scrubbed, 30 unchanged, 4 refused, 0 failed in 12.3 s" (for --into:
// "... N unchanged, N up to date, N refused ..."; for a check: "... files: N purchase data,
// N clean, N refused, N failed in ..."), with its line break.
std::string summaryLine(const Summary& summary, LibraryMode mode);

// With --quiet only the records that need a look are printed: all but clean, scrubbed,
// unchanged and up-to-date ones.
bool shownWhenQuiet(const FileRecord& record);

// One JSON object on one line: path, status, types, bytes_before, bytes_after, reason (and
// output for --into). A path that is not valid UTF-8 is given twice: as "path", each byte
// that is not part of a valid UTF-8 sequence shown as U+FFFD, and exactly as "path_bytes",
// its bytes in hexadecimal digits.
std::string recordJson(const FileRecord& record, LibraryMode mode);

// The last object: {"summary": {"files": N, "clean": N, ..., "seconds": S, "interrupted": B}}.
std::string summaryJson(const Summary& summary, LibraryMode mode);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view text);

// The status line redrawn on a terminal: "  37/200 files  296 MiB  1.2 s  PATH", cut to
// `columns` - 1 characters by dropping the front of the path.
std::string progressLine(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                         double seconds, std::string_view current, unsigned columns);

}  // namespace varnok
