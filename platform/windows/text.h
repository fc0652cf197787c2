// Text at the edge of the Windows layer. The tool keeps every path and message as UTF-8 (WTF-8
// where a Windows name holds an unpaired surrogate); Windows speaks UTF-16. These functions
// convert between the two and shape text for the console or for a redirected stream. They call
// nothing of the system, so they build and are tested on any system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnok::platform::text {

// A UTF-16 code unit as the system's wide-character calls take it.
#if defined(_WIN32)
using Unit = wchar_t;
#else
using Unit = char16_t;
#endif
using Wide = std::basic_string<Unit>;
using WideView = std::basic_string_view<Unit>;

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at the start of `text` (not empty) and gives the bytes it takes, at
// least 1. A surrogate encoded on its own (WTF-8) decodes to that surrogate. A byte that
// starts no valid sequence (a stray continuation, an overlong form, beyond U+10FFFF, a cut
// sequence) decodes to U+FFFD and takes 1 byte, so a caller always moves on.
std::size_t decodeWtf8(std::string_view text, char32_t& codePoint);
bool isSurrogate(char32_t codePoint);

// Writes `codePoint` as UTF-8 (a surrogate as its 3-byte WTF-8 form) and gives the bytes
// written, 1 to 4.
std::size_t encodeUtf8(char32_t codePoint, char* out);
// Writes `codePoint` as UTF-16 (a surrogate as itself) and gives the units written, 1 or 2.
std::size_t encodeUtf16(char32_t codePoint, Unit* out);

// A wide name from the system as WTF-8: pairs become one character, an unpaired surrogate
// keeps its own 3-byte form, so every name converts back to exactly the same units.
std::string toWtf8(WideView wide);
// WTF-8 to UTF-16 for a system call. False, with `wide` unspecified, when `text` is not
// WTF-8: a name with such bytes cannot have come from the system.
[[nodiscard]] bool toWide(std::string_view text, Wide& wide);

// The full path `full` (as GetFullPathNameW gives it) in the form that passes the system's
// 260-character limit: `\\?\C:\...`, `\\?\UNC\server\share\...`. A path already in a `\\?\`
// or `\\.\` form stays as it is.
Wide longPathForm(WideView full);
// The length in bytes of the root that `path` starts with, in Windows' syntax ('/' or '\'
// between names): "C:\", "C:", "\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\",
// "\\?\Volume{...}\" (each with or without its last separator); 0 for a relative path.
std::size_t rootLength(std::string_view path);

// True when a path of `length` units needs the long form: from 248 on, the limit less the
// room a folder needs for a short file name, as a path may be made absolute first.
constexpr bool needsLongForm(std::size_t length) { return length >= 248; }

// A system message as the tool prints it: each "\r\n" a plain "\n", trailing line breaks and
// blanks removed, then one "\n", all cut at a character boundary to fit `capacity` bytes with
// the terminator. Gives the length written. `capacity` 0 writes nothing.
std::size_t messageText(std::string_view system, char* out, std::size_t capacity);

// Text for a redirected stream: "\r\n" line breaks, as the C run-time's text mode writes them,
// an unpaired surrogate as U+FFFD (so the stream is UTF-8), every other byte as it is, so the
// stream holds what POSIX prints with each "\n" a "\r\n". Converts from the start of `text`
// while the result fits in `capacity` bytes and gives the bytes of `text` used; `written`
// receives the bytes written. Uses at least one character when `capacity` is at least 4.
std::size_t toStreamText(std::string_view text, char* out, std::size_t capacity,
                         std::size_t& written);

// Text for the console: UTF-16, an unpaired surrogate kept as it is, a byte that is not
// WTF-8 as U+FFFD. Same contract as toStreamText, in units; never splits a pair.
std::size_t toConsoleText(std::string_view text, Unit* out, std::size_t capacity,
                          std::size_t& written);

}  // namespace varnok::platform::text
