#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "common/run_state.h"
#include "platform/platform.h"

namespace varnok {
namespace {

// Copies `format` with every "%S" turned into "%s", so a path is printed as the bytes it
// is rather than converted through the locale, which fails partway on a name that is not
// valid in it. Returns false when the format does not fit (formats are the tool's own
// and short; this only guards the copy).
bool narrowFormat(const char* format, char* out, std::size_t capacity) {
  std::size_t n = 0;
  bool inConversion = false;
  for (const char* p = format; *p != '\0'; ++p) {
    if (n + 1 >= capacity) return false;
    char c = *p;
    if (inConversion) {
      if (c == 'S') c = 's';
      // A conversion ends at its letter or at the second '%' of "%%".
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%') inConversion = false;
    } else if (c == '%') {
      inConversion = true;
    }
    out[n++] = c;
  }
  out[n] = '\0';
  return true;
}

// The narrowed copies of the last few formats, looked up by the format's address: the trace's
// formats are literals, printed once for each atom, and need narrowing only once.
struct NarrowedFormat {
  const char* format = nullptr;
  char text[256];
};

const char* narrowed(const char* format) {
  static NarrowedFormat cache[8];
  static unsigned next = 0;
  for (NarrowedFormat& entry : cache) {
    if (entry.format == format) return entry.text;
  }
  NarrowedFormat& entry = cache[next++ % 8];
  if (!narrowFormat(format, entry.text, sizeof entry.text)) return nullptr;
  entry.format = format;
  return entry.text;
}

}  // namespace

// The format handed to vsnprintf is the caller's own literal with "%S" narrowed, so it is
// checked by the tests rather than by the compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void logAt(unsigned level, const char* format, ...) {
  if (runState.verbosity < level) return;

  const char* narrowedFormat = narrowed(format);
  if (narrowedFormat == nullptr) return;

  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, narrowedFormat, args);
  va_end(args);

  if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
    platform::writeStdout(text, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    // Only a long path gets here; trace lines always fit the buffer on the stack.
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    char* large = new (std::nothrow) char[size];
    if (large != nullptr) {
      std::vsnprintf(large, size, narrowedFormat, again);
      platform::writeStdout(large, size - 1);
      delete[] large;
    } else {
      platform::writeStdout(text, sizeof text - 1);
    }
  }
  va_end(again);
}

#pragma GCC diagnostic pop

}  // namespace varnok
