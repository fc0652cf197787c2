#include "common/error_text.h"

#include <cstring>

namespace varnok {

ErrorLine errorLine(platform::Error error) {
  ErrorLine line;
  // Room for the line break.
  platform::errorText(error, line.text, sizeof line.text - 1);
  const std::size_t length = std::strlen(line.text);
  line.text[length] = '\n';
  line.text[length + 1] = '\0';
  return line;
}

}  // namespace varnok
