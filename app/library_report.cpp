#include "app/library_report.h"

#include <cstdio>

#include "common/run_state.h"

namespace varnok {
namespace {

const char* const kOutcomeWords[kOutcomeCount] = {
    "clean", "purchase data", "scrubbed", "unchanged", "refused", "failed", "up to date"};

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string typeNames(std::uint32_t types) {
  static const struct {
    std::uint32_t bit;
    const char* name;
  } kTypes[] = {{kPurchaseApID, "apID"},
                {kPurchaseOwnr, "ownr"},
                {kPurchasePurd, "purd"},
                {kPurchasePinf, "pinf"}};
  std::string names;
  for (const auto& t : kTypes) {
    if ((types & t.bit) == 0) continue;
    if (!names.empty()) names += ' ';
    names += t.name;
  }
  return names;
}

Summary summarize(const std::vector<FileRecord>& records, double seconds, bool interrupted) {
  Summary summary;
  for (const FileRecord& r : records) {
    ++summary.files;
    ++summary.counts[static_cast<int>(r.outcome)];
  }
  summary.seconds = seconds;
  summary.interrupted = interrupted;
  return summary;
}

int exitStatus(const Summary& summary) {
  if (summary.interrupted) return 130;
  const auto count = [&](Outcome o) { return summary.counts[static_cast<int>(o)]; };
  const bool allFree = count(Outcome::purchaseData) == 0 && count(Outcome::refused) == 0 &&
                       count(Outcome::failed) == 0;
  return allFree ? 0 : 1;
}

std::string recordLine(const FileRecord& record, LibraryMode mode) {
  std::string line = kOutcomeWords[static_cast<int>(record.outcome)];
  line += ' ';
  line += record.path;
  switch (record.outcome) {
    case Outcome::purchaseData:
      line += ": " + typeNames(record.types);
      break;
    case Outcome::scrubbed: {
      const std::string names = typeNames(record.types);
      line += ": " + (names.empty() ? std::string("nothing") : names) + " removed";
      // In place the purchase atoms become free space of their own size: nothing is saved.
      if (mode == LibraryMode::inPlace) break;
      const std::uint64_t saved =
          record.bytesBefore >= record.bytesAfter ? record.bytesBefore - record.bytesAfter : 0;
      line += ", " + number(saved) + " bytes saved";
      break;
    }
    case Outcome::refused:
    case Outcome::failed:
      line += ": " + record.reason;
      break;
    case Outcome::clean:
    case Outcome::unchanged:
    case Outcome::upToDate:
      break;
  }
  line += '\n';
  return line;
}

std::string summaryLine(const Summary& summary, LibraryMode mode) {
  const auto count = [&](Outcome o) { return number(summary.counts[static_cast<int>(o)]); };
  std::string line = number(summary.files) + (summary.files == 1 ? " file: " : " files: ");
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

bool shownWhenQuiet(const FileRecord& record) {
  return record.outcome != Outcome::clean && record.outcome != Outcome::scrubbed &&
         record.outcome != Outcome::unchanged && record.outcome != Outcome::upToDate;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t low = 0;  // the smallest code point of that length: no overlong forms
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, low = 0x80, code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, low = 0x800, code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, low = 0x10000, code = lead & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3Fu);
    }
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string progressLine(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                         double seconds, std::string_view current, unsigned columns) {
  char head[96];
  std::snprintf(head, sizeof head, "%llu/%llu files  %llu MiB  %.1f s  ",
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(bytes >> 20), seconds);
  std::string line = head;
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
