// The file that a library run reads: opened by a plan, for the file and for an output that
// exists already, and closed by its one owner, the plan that holds it (by its destructor, or
// by close() where the file must be given back early). A stand-in, within library/, for the
// platform's own file type once it has one.
#pragma once

#include <utility>

#include "platform/platform.h"

namespace varnok {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile(InputFile&& other) noexcept
      : handle_(std::exchange(other.handle_, platform::kInvalidHandle)) {}
  InputFile& operator=(InputFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, platform::kInvalidHandle);
    }
    return *this;
  }
  ~InputFile() { close(); }

  // Opens `path` for reading; a link in its place is followed unless `followLink` is false.
  [[nodiscard]] platform::ErrorCode open(const char* path, bool followLink = true) {
    close();
    return platform::openForReading(path, handle_, followLink);
  }
  void close() {
    if (platform::isValid(handle_)) platform::closeFile(handle_);
    handle_ = platform::kInvalidHandle;
  }
  platform::FileHandle handle() const { return handle_; }

 private:
  platform::FileHandle handle_ = platform::kInvalidHandle;
};

}  // namespace varnok
