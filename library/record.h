// What a library run reports is data first: one FileRecord per file, written whole by the file's
// job (library/job.h) and given its names as the run reports it, then text or JSON made from the
// records by the printers of library/report_text.h and library/report_json.h, and the summary
// counted from the same records (library/summary.h).
#pragma once

#include <cstdint>
#include <string>

namespace varnok {

// What became of one file. `clean` and `purchaseData` are the answers of a check; the
// others those of a scrub (into a folder or in place); refused and failed can come from all.
// `upToDate`: --into found the file's copy made already (it has the file's modification
// time) and left both alone. `leftAsItWas`: Ctrl+C came before anything of the file's result
// was written; such a file is not reported, nor counted (the run says it was interrupted).
enum class Outcome {
  clean,
  purchaseData,
  scrubbed,
  unchanged,
  refused,
  failed,
  upToDate,
  leftAsItWas
};
inline constexpr int kOutcomeCount = 8;

struct FileRecord {
  std::string path;    // as the walk found it: the command-line argument and the names below
  std::string output;  // --into: where the scrubbed copy goes
  Outcome outcome = Outcome::failed;
  // The purchase item types (kPurchaseApID ... of atoms/convert.h) that a check found or
  // a scrub removed.
  std::uint32_t types = 0;
  std::uint64_t bytesBefore = 0;
  // The size of what the run leaves in the file's place (the copy, for --into); only with
  // `hasBytesAfter`.
  std::uint64_t bytesAfter = 0;
  bool hasBytesAfter = false;
  // Why it was refused or failed; for a file scrubbed in place, what could not be put back
  // afterwards (its times, its permission bits), empty when all was.
  std::string reason;
  // Its media data runs past the end of the file (a download cut short): whatever became of
  // it, the file is as partial as before, and its line says so.
  bool truncated = false;
};

}  // namespace varnok
