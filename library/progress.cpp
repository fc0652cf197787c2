#include "library/progress.h"

#include <cstdio>
#include <string>

#include "library/escaping.h"

namespace varnok {

std::string walkProgressLine(std::uint64_t folders, std::uint64_t files, double seconds) {
  char line[96];
  std::snprintf(line, sizeof line, "walking: %llu %s, %llu %s  %.1f s",
                static_cast<unsigned long long>(folders), folders == 1 ? "folder" : "folders",
                static_cast<unsigned long long>(files), files == 1 ? "file" : "files", seconds);
  return line;
}

std::string progressLine(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                         double seconds, std::string_view current, unsigned columns) {
  char head[96];
  std::snprintf(head, sizeof head, "%llu/%llu files  %llu MiB done  %.1f s  ",
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(bytes >> 20), seconds);
  std::string line = head;
  const std::string shown = escapedForTerminal(current);
  current = shown;
  const std::size_t room = columns > line.size() + 4 ? columns - 1 - line.size() : 0;
  if (current.size() <= room) {
    line += current;
  } else if (room > 3) {
    // The end of the path names the file; its front goes. The cut lands on the start of a
    // character, so the terminal never sees half of one.
    std::size_t from = current.size() - (room - 3);
    while (from < current.size() && (static_cast<unsigned char>(current[from]) & 0xC0) == 0x80) {
      ++from;
    }
    line += "...";
    line += current.substr(from);
  }
  return line;
}

}  // namespace varnok
