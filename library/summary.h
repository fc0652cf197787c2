// The summary of a library run, counted from its records, and the exit status it gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library/mode.h"
#include "library/record.h"

namespace varnok {

struct Summary {
  std::uint64_t files = 0;
  std::uint64_t counts[kOutcomeCount] = {};
  // Files scrubbed whose times or permission bits could not be put back: scrubbed, but not
  // as asked.
  std::uint64_t notAsAsked = 0;
  double seconds = 0;
  bool interrupted = false;
};

// Counts the records: every record is one file.
Summary summarize(const std::vector<FileRecord>& records, double seconds, bool interrupted);

// The exit status of a finished run (see runLibrary); an interrupted run ends with 130.
int exitStatus(const Summary& summary);

// "1234 files: 1200 scrubbed, 30 unchanged, 4 refused, 0 failed in 12.3 s" (for --into:
// "... N unchanged, N up to date, N refused ..."; for a check: "... files: N purchase data,
// N clean, N refused, N failed in ..."), with its line break.
std::string summaryLine(const Summary& summary, LibraryMode mode);

}  // namespace varnok
