// The status line that a library run redraws on a terminal's standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok {

// The status line redrawn on a terminal: "37/200 files  296 MiB done  1.2 s  PATH" (the
// size of the files done, whatever of them was read), cut to `columns` - 1 characters by
// dropping the front of the path, which is shown by escapedForTerminal().
std::string progressLine(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                         double seconds, std::string_view current, unsigned columns);

// The status line while the folders are walked: "walking: 120 folders, 3400 files  2.1 s".
std::string walkProgressLine(std::uint64_t folders, std::uint64_t files, double seconds);

}  // namespace varnok
