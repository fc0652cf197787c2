#include "platform/windows/text.h"

namespace varnok::platform::text {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

constexpr char32_t kHighFirst = 0xD800;
constexpr char32_t kLowFirst = 0xDC00;
constexpr char32_t kLowLast = 0xDFFF;

}  // namespace

bool isSurrogate(char32_t codePoint) { return codePoint >= kHighFirst && codePoint <= kLowLast; }

std::size_t decodeWtf8(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  codePoint = kReplacement;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The range of the second byte rules out overlong forms and values past U+10FFFF; the
  // surrogates (ED A0..BF) are allowed, as WTF-8 has them.
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) secondLow = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 1;
  }
  if (text.size() < length) return 1;
  if (byte(1) < secondLow || byte(1) > secondHigh) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) return 1;
    value = value << 6 | (byte(i) & 0x3Fu);
  }
  codePoint = value;
  return length;
}

std::size_t encodeUtf8(char32_t codePoint, char* out) {
  const auto put = [&](std::size_t i, char32_t bits) { out[i] = static_cast<char>(bits); };
  if (codePoint < 0x80) {
    put(0, codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    put(0, 0xC0 | codePoint >> 6);
    put(1, 0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    put(0, 0xE0 | codePoint >> 12);
    put(1, 0x80 | (codePoint >> 6 & 0x3F));
    put(2, 0x80 | (codePoint & 0x3F));
    return 3;
  }
  put(0, 0xF0 | codePoint >> 18);
  put(1, 0x80 | (codePoint >> 12 & 0x3F));
  put(2, 0x80 | (codePoint >> 6 & 0x3F));
  put(3, 0x80 | (codePoint & 0x3F));
  return 4;
}

std::size_t encodeUtf16(char32_t codePoint, Unit* out) {
  if (codePoint < 0x10000) {
    out[0] = static_cast<Unit>(codePoint);
    return 1;
  }
  const char32_t offset = codePoint - 0x10000;
  out[0] = static_cast<Unit>(kHighFirst + (offset >> 10));
  out[1] = static_cast<Unit>(kLowFirst + (offset & 0x3FF));
  return 2;
}

std::string toWtf8(WideView wide) {
  std::string text;
  text.reserve(wide.size() * 3);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t unit = static_cast<char16_t>(wide[i]);
    const bool high = unit >= kHighFirst && unit < kLowFirst;
    if (high && i + 1 < wide.size()) {
      const char32_t next = static_cast<char16_t>(wide[i + 1]);
      if (next >= kLowFirst && next <= kLowLast) {
        unit = 0x10000 + ((unit - kHighFirst) << 10) + (next - kLowFirst);
        ++i;
      }
    }
    char bytes[4];
    text.append(bytes, encodeUtf8(unit, bytes));
  }
  return text;
}

bool toWide(std::string_view text, Wide& wide) {
  wide.clear();
  wide.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint = 0;
    const std::size_t used = decodeWtf8(text, codePoint);
    // U+FFFD taking one byte is a byte that starts no sequence; the real U+FFFD takes three.
    if (codePoint == kReplacement && used == 1) return false;
    Unit units[2];
    wide.append(units, encodeUtf16(codePoint, units));
    text.remove_prefix(used);
  }
  return true;
}

Wide longPathForm(WideView full) {
  const auto unit = [](char c) { return static_cast<Unit>(c); };
  const Wide verbatim{unit('\\'), unit('\\'), unit('?'), unit('\\')};
  const Wide device{unit('\\'), unit('\\'), unit('.'), unit('\\')};
  if (full.substr(0, 4) == verbatim || full.substr(0, 4) == device) return Wide(full);
  if (full.size() >= 2 && full[0] == unit('\\') && full[1] == unit('\\')) {
    // \\server\share\... becomes \\?\UNC\server\share\...
    Wide form = verbatim + Wide{unit('U'), unit('N'), unit('C')};
    form.append(full.substr(1));
    return form;
  }
  return verbatim + Wide(full);
}

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The end of the name that starts at `from`, with the one separator after it.
std::size_t pastName(std::string_view path, std::size_t from) {
  while (from < path.size() && !isSeparator(path[from])) ++from;
  return from < path.size() ? from + 1 : from;
}

bool isDrive(std::string_view path, std::size_t at) {
  return path.size() >= at + 2 && path[at + 1] == ':' &&
         ((path[at] >= 'A' && path[at] <= 'Z') || (path[at] >= 'a' && path[at] <= 'z'));
}

}  // namespace

std::size_t rootLength(std::string_view path) {
  const auto separatorAt = [&](std::size_t i) { return i < path.size() && isSeparator(path[i]); };
  if (separatorAt(0) && separatorAt(1)) {
    // "\\?\" and "\\.\" (and "\??\") lead a path the system takes as it stands: a drive, a
    // share of the UNC device, or a volume or device name.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && separatorAt(3)) {
      const std::string_view rest = path.substr(4);
      if (isDrive(rest, 0)) return separatorAt(6) ? 7 : 6;
      if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') &&
          (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') &&
          (rest.size() == 3 || isSeparator(rest[3]))) {
        return pastName(path, pastName(path, pastName(path, 4)));
      }
      return pastName(path, 4);
    }
    return pastName(path, pastName(path, 2));  // \\server\share\ .
  }
  if (separatorAt(0)) return 1;
  if (isDrive(path, 0)) return separatorAt(2) ? 3 : 2;
  return 0;
}

std::size_t messageText(std::string_view system, char* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  std::size_t end = system.size();
  while (end > 0) {
    const char c = system[end - 1];
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') break;
    --end;
  }
  // Each "\r\n" inside becomes "\n", copied whole characters at a time while there is room
  // for the final line break and the terminator.
  const std::size_t room = capacity >= 2 ? capacity - 2 : 0;
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < end) {
    if (system[i] == '\r' && i + 1 < end && system[i + 1] == '\n') {
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t used = decodeWtf8(system.substr(i, end - i), codePoint);
    if (used > room - n) break;
    for (std::size_t k = 0; k < used; ++k) out[n++] = system[i + k];
    i += used;
  }
  if (capacity >= 2) out[n++] = '\n';
  out[n] = '\0';
  return n;
}

std::size_t toStreamText(std::string_view text, char* out, std::size_t capacity,
                         std::size_t& written) {
  std::size_t at = 0;
  written = 0;
  while (at < text.size()) {
    char32_t codePoint = 0;
    const std::size_t used = decodeWtf8(text.substr(at), codePoint);
    char bytes[4];
    std::size_t length = 0;
    if (codePoint == '\n') {
      bytes[0] = '\r';
      bytes[1] = '\n';
      length = 2;
    } else if (codePoint == kReplacement && used == 1) {
      bytes[0] = text[at];  // not UTF-8: the byte as it is, as POSIX prints it
      length = 1;
    } else {
      length = encodeUtf8(isSurrogate(codePoint) ? kReplacement : codePoint, bytes);
    }
    if (length > capacity - written) break;
    for (std::size_t k = 0; k < length; ++k) out[written++] = bytes[k];
    at += used;
  }
  return at;
}

std::size_t toConsoleText(std::string_view text, Unit* out, std::size_t capacity,
                          std::size_t& written) {
  std::size_t at = 0;
  written = 0;
  while (at < text.size()) {
    char32_t codePoint = 0;
    const std::size_t used = decodeWtf8(text.substr(at), codePoint);
    Unit units[2];
    const std::size_t length = encodeUtf16(codePoint, units);
    if (length > capacity - written) break;
    for (std::size_t k = 0; k < length; ++k) out[written++] = units[k];
    at += used;
  }
  return at;
}

}  // namespace varnok::platform::text
