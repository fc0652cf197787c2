// The platform layer on Windows: the texts and kinds of the system's error codes.

#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows/layer.h"
#include "platform/windows/text.h"

namespace varnok::platform {
namespace {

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

std::string systemMessage(DWORD code) {
  // Language 0: the system looks for the text in the thread's language, the user's, the
  // system's, then US English, so that a user whose language the table lacks (a language
  // pack without its messages) still gets a text. The number where there is none at all.
  std::string text = systemText(code, 0);
  if (text.empty()) text = "System error " + std::to_string(code);
  return text;
}

}  // namespace windows

void errorText(Error error, char* buffer, std::size_t capacity) {
  if (capacity == 0) return;
  const std::string system = windows::systemMessage(error.code());
  // messageText ends the text with one line break; the library run's texts have none.
  const std::size_t written = text::messageText(system, buffer, capacity);
  if (written > 0 && buffer[written - 1] == '\n') buffer[written - 1] = '\0';
}

bool isNotFound(Error error) {
  return error.code() == ERROR_FILE_NOT_FOUND || error.code() == ERROR_PATH_NOT_FOUND;
}

bool isExists(Error error) {
  return error.code() == ERROR_FILE_EXISTS || error.code() == ERROR_ALREADY_EXISTS;
}

bool isNotDownloaded(Error error) { return error.code() == ERROR_FILE_OFFLINE; }

}  // namespace varnok::platform
