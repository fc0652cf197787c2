#include "library/report_text.h"

#include <string>

#include "atoms/convert.h"
#include "library/escaping.h"

namespace varnok {
namespace {

const char* const kOutcomeWords[kOutcomeCount] = {"clean",      "purchase data", "scrubbed",
                                                  "unchanged",  "refused",       "failed",
                                                  "up to date", "left as it was"};

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string typeNames(std::uint32_t types) {
  std::string names;
  for (const PurchaseType& purchase : kPurchaseTypes) {
    if ((types & purchase.bit) == 0) continue;
    if (!names.empty()) names += ' ';
    names += purchase.name;
  }
  return names;
}

std::string recordLine(const FileRecord& record, LibraryMode mode) {
  std::string line = kOutcomeWords[static_cast<int>(record.outcome)];
  line += ' ';
  line += escapedForTerminal(record.path);
  switch (record.outcome) {
    case Outcome::purchaseData:
      line += ": " + typeNames(record.types);
      break;
    case Outcome::scrubbed: {
      const std::string names = typeNames(record.types);
      line += ": " + (names.empty() ? std::string("nothing") : names) + " removed";
      // In place the purchase atoms become free space of their own size: nothing is saved.
      // What could not be put back afterwards follows (the file is scrubbed all the same).
      if (mode == LibraryMode::inPlace) {
        if (!record.reason.empty()) line += "; " + escapedForTerminal(record.reason);
        break;
      }
      const std::uint64_t saved =
          record.bytesBefore >= record.bytesAfter ? record.bytesBefore - record.bytesAfter : 0;
      line += ", " + number(saved) + " bytes saved";
      break;
    }
    case Outcome::refused:
    case Outcome::failed:
      line += ": " + escapedForTerminal(record.reason);  // it may name a folder
      break;
    case Outcome::clean:
    case Outcome::unchanged:
    case Outcome::upToDate:
    case Outcome::leftAsItWas:  // never reported
      break;
  }
  if (record.truncated) line += "; truncated";
  line += '\n';
  return line;
}

std::string leftoverLine(const std::string& path, LibraryMode mode) {
  if (mode == LibraryMode::check) {
    return "leftover " + escapedForTerminal(path) + ": a temporary file of an interrupted run\n";
  }
  return "removed " + escapedForTerminal(path) + "\n";
}

bool shownWhenQuiet(const FileRecord& record) {
  if (record.outcome == Outcome::scrubbed && !record.reason.empty()) return true;
  // A file cut short needs a look, whatever became of it.
  if (record.truncated) return true;
  return record.outcome != Outcome::clean && record.outcome != Outcome::scrubbed &&
         record.outcome != Outcome::unchanged && record.outcome != Outcome::upToDate;
}

}  // namespace varnok
