#include "library/summary.h"

#include <cstdio>

namespace varnok {

Summary summarize(const std::vector<FileRecord>& records, double seconds, bool interrupted) {
  Summary summary;
  for (const FileRecord& r : records) {
    ++summary.files;
    ++summary.counts[static_cast<int>(r.outcome)];
    if (r.outcome == Outcome::scrubbed && !r.reason.empty()) ++summary.notAsAsked;
  }
  summary.seconds = seconds;
  summary.interrupted = interrupted;
  return summary;
}

int exitStatus(const Summary& summary) {
  if (summary.interrupted) return 130;
  const auto count = [&](Outcome o) { return summary.counts[static_cast<int>(o)]; };
  const bool allFree = count(Outcome::purchaseData) == 0 && count(Outcome::refused) == 0 &&
                       count(Outcome::failed) == 0 && summary.notAsAsked == 0;
  return allFree ? 0 : 1;
}

std::string summaryLine(const Summary& summary, LibraryMode mode) {
  const auto count = [&](Outcome o) { return std::to_string(summary.counts[static_cast<int>(o)]); };
  std::string line = std::to_string(summary.files) + (summary.files == 1 ? " file: " : " files: ");
  if (mode == LibraryMode::check) {
    line += count(Outcome::purchaseData) + " purchase data, " + count(Outcome::clean) + " clean, ";
  } else {
    line += count(Outcome::scrubbed) + " scrubbed, " + count(Outcome::unchanged) + " unchanged, ";
    if (mode == LibraryMode::into) line += count(Outcome::upToDate) + " up to date, ";
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", summary.seconds);
  line += count(Outcome::refused) + " refused, " + count(Outcome::failed) + " failed in " +
          seconds + " s";
  if (summary.interrupted) line += " (interrupted)";
  line += '\n';
  return line;
}

}  // namespace varnok
