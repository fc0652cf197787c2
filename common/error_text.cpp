#include "common/error_text.h"

#include "platform/platform.h"

namespace varnok {

const char* lastErrorText() {
  static char text[256];
  platform::systemErrorText(text, sizeof text);
  return text;
}

}  // namespace varnok
