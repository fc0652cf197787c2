#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace varnok {
namespace {

// Copies `format` into `out` with every "%S" turned into "%s", so a path is printed as the
// bytes it is rather than converted through the locale, which fails partway on a name that is
// not valid in it. `out` has room for the whole format and its terminator.
void narrowFormat(const char* format, char* out) {
  bool inConversion = false;
  for (; *format != '\0'; ++format) {
    char c = *format;
    if (inConversion) {
      if (c == 'S') c = 's';
      // A conversion ends at its letter or at the second '%' of "%%".
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%') inConversion = false;
    } else if (c == '%') {
      inConversion = true;
    }
    *out++ = c;
  }
  *out = '\0';
}

void send(const LogTarget& target, const char* text, std::size_t length) {
  if (target.sink.write != nullptr) {
    target.sink.write(target.sink.context, text, length);
  } else {
    platform::writeStdout(text, length);
  }
}

}  // namespace

// The format handed to vsnprintf is the caller's own literal with "%S" narrowed, so it is
// checked by the tests rather than by the compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void logAt(const LogTarget& target, Verbosity level, const char* format, ...) {
  if (target.verbosity < level) return;

  // Narrowed afresh on every call, into a buffer of this call, so that nothing is kept between
  // calls that another thread's conversion could see. A format without an 'S' anywhere (every
  // trace line's) has nothing to narrow and is used as it is; a format of 256 characters or
  // more gets a buffer of its own length.
  char local[256];
  const char* narrowed = format;
  char* own = nullptr;
  if (std::strchr(format, 'S') != nullptr) {
    const std::size_t formatLength = std::strlen(format);
    if (formatLength >= sizeof local) {
      own = new (std::nothrow) char[formatLength + 1];
      if (own == nullptr) return;
    }
    char* into = own != nullptr ? own : local;
    narrowFormat(format, into);
    narrowed = into;
  }

  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, narrowed, args);
  va_end(args);

  if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
    send(target, text, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    // Only a long path gets here; trace lines always fit the buffer on the stack.
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    char* large = new (std::nothrow) char[size];
    if (large != nullptr) {
      std::vsnprintf(large, size, narrowed, again);
      send(target, large, size - 1);
      delete[] large;
    } else {
      send(target, text, sizeof text - 1);
    }
  }
  va_end(again);
  delete[] own;
}

#pragma GCC diagnostic pop

}  // namespace varnok
