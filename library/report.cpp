#include "library/report.h"

#include <cstdio>

#include "atoms/convert.h"

namespace varnok {
namespace {

const char* const kOutcomeWords[kOutcomeCount] = {
    "clean", "purchase data", "scrubbed", "unchanged", "refused", "failed", "up to date"};

std::string number(std::uint64_t value) { return std::to_string(value); }

// The length of the valid UTF-8 sequence that starts at `text[i]`, 0 when none does.
std::size_t sequenceAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (length > text.size() - i || !isValidUtf8(text.substr(i, length))) return 0;
  return length;
}

void appendOctal(std::string& shown, unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(byte));
  shown += escape;
}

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

std::string shownPath(std::string_view path) {
  std::string shown;
  shown.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kLetters[] = "abtnvfr";  // \a (7) to \r (13), as C writes them
      if (byte >= 7 && byte <= 13) {
        shown += '\\';
        shown += kLetters[byte - 7];
      } else {
        appendOctal(shown, byte);  // ESC is \033, DEL \177
      }
      ++i;
      continue;
    }
    if (byte < 0x80) {
      shown += path[i++];
      continue;
    }
    const std::size_t length = sequenceAt(path, i);
    // The C1 controls (U+0080 to U+009F, and the same bytes alone where a terminal reads
    // Latin-1) act as escapes on some terminals: their bytes are shown in octal.
    const bool c1 = length == 2 ? byte == 0xC2 && static_cast<unsigned char>(path[i + 1]) < 0xA0
                                : length == 0 && byte < 0xA0;
    if (c1) {
      for (std::size_t k = 0; k < (length == 0 ? 1 : length); ++k) {
        appendOctal(shown, static_cast<unsigned char>(path[i + k]));
      }
    } else {
      // Any other byte stays as it is, a character beyond ASCII whole.
      shown.append(path.substr(i, length == 0 ? 1 : length));
    }
    i += length == 0 ? 1 : length;
  }
  return shown;
}

std::string recordLine(const FileRecord& record, LibraryMode mode) {
  std::string line = kOutcomeWords[static_cast<int>(record.outcome)];
  line += ' ';
  line += shownPath(record.path);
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
        if (!record.reason.empty()) line += "; " + shownPath(record.reason);
        break;
      }
      const std::uint64_t saved =
          record.bytesBefore >= record.bytesAfter ? record.bytesBefore - record.bytesAfter : 0;
      line += ", " + number(saved) + " bytes saved";
      break;
    }
    case Outcome::refused:
    case Outcome::failed:
      line += ": " + shownPath(record.reason);  // it may name a folder
      break;
    case Outcome::clean:
    case Outcome::unchanged:
    case Outcome::upToDate:
      break;
  }
  if (record.truncated) line += "; truncated";
  line += '\n';
  return line;
}

std::string leftoverLine(const std::string& path, LibraryMode mode) {
  if (mode == LibraryMode::check) {
    return "leftover " + shownPath(path) + ": a temporary file of an interrupted run\n";
  }
  return "removed " + shownPath(path) + "\n";
}

bool shownWhenQuiet(const FileRecord& record) {
  if (record.outcome == Outcome::scrubbed && !record.reason.empty()) return true;
  // A file cut short needs a look, whatever became of it.
  if (record.truncated) return true;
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
  const std::string shown = shownPath(current);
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
