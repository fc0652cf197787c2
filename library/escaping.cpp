#include "library/escaping.h"

#include <cstdio>

namespace varnok {
namespace {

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

std::string escapedForTerminal(std::string_view path) {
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

std::string withReplacementCharacters(std::string_view path) {
  std::string shown;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(path[i]);
    if (lead >= 0xC0) length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0x80 || (i + length <= path.size() && isValidUtf8(path.substr(i, length)))) {
      shown.append(path.substr(i, length));
      i += length;
    } else {
      shown += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return shown;
}

}  // namespace varnok
