// Text of a library run as the user's terminal and a JSON reader take it: a path escaped for
// a terminal line, a path made valid UTF-8 for JSON, and the UTF-8 test behind both.
#pragma once

#include <string>
#include <string_view>

namespace varnok {

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view text);

// A path as a terminal line shows it: each control character escaped as C writes it (\n,
// \t, \r, \a, \b, \v, \f) or in octal (\033 for ESC, \177 for DEL, \302\233 for the
// UTF-8 of U+009B), also a byte 0x80 to 0x9F that is no part of a UTF-8 character; every
// other byte as it is, invalid UTF-8 included.
std::string escapedForTerminal(std::string_view path);

// The path with each byte that does not start a valid UTF-8 sequence replaced by U+FFFD: what
// JSON shows of a path that is not valid UTF-8.
std::string withReplacementCharacters(std::string_view path);

}  // namespace varnok
