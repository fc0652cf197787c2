// The platform layer on Windows: the recorded error and its text.

#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows/layer.h"
#include "platform/windows/text.h"

namespace varnok::platform {
namespace {

// The code of the calling thread's last failing call. Kept here rather than read back from
// GetLastError(), which any later call (a close on the way out) may overwrite.
thread_local DWORD lastCode = NO_ERROR;

// The system's text for `code` in `language`, as UTF-8; empty when the table has none.
std::string systemText(DWORD code, DWORD language) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length == 0 || message == nullptr) return {};
  std::string text = text::toWtf8(text::WideView(message, length));
  LocalFree(message);
  return text;
}

}  // namespace

namespace windows {

void recordError(DWORD code) { lastCode = code; }

std::string systemMessage(DWORD code) {
  // Language 0: the system looks for the text in the thread's language, the user's, the
  // system's, then US English, so that a user whose language the table lacks (a language
  // pack without its messages) still gets a text. The number where there is none at all.
  std::string text = systemText(code, 0);
  if (text.empty()) text = "System error " + std::to_string(code);
  return text;
}

}  // namespace windows

void systemErrorText(char* buffer, std::size_t capacity) {
  text::messageText(windows::systemMessage(lastCode), buffer, capacity);
}

}  // namespace varnok::platform
