// The platform layer on Windows: files.
//
// "No sharing" is share mode 0 of CreateFileW, held from open to close. While the run holds
// its input, every other opener of that file is refused with ERROR_SHARING_VIOLATION, whatever
// name it takes (other letter case, a hard link, `.\in.m4a`), this run's own output step
// included; and CREATE_ALWAYS checks the sharing before it empties anything. The same share
// mode refuses as output the file that standard output or error is redirected to: the shell
// holds it open. CreateFileW creates and holds in one step, so no file is left behind that
// this run created and could not hold.

#include <windows.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/windows/layer.h"
#include "platform/windows/text.h"

namespace varnok::platform {
namespace {

HANDLE handleOf(FileHandle handle) { return reinterpret_cast<HANDLE>(handle.native); }

FileHandle fileHandleOf(HANDLE file) { return FileHandle{reinterpret_cast<std::intptr_t>(file)}; }

}  // namespace

namespace windows {

DWORD nativePath(const char* path, text::Wide& wide) {
  if (!text::toWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
  // A short name goes to the system as it was given, so that device names and the system's
  // own rules for relative names are kept; a long one, or one that the current folder makes
  // long, is made absolute and takes the `\\?\` form, which the 260-character limit spares.
  const DWORD folder = GetCurrentDirectoryW(0, nullptr);
  if (!text::needsLongForm(wide.size()) && !text::needsLongForm(wide.size() + folder)) {
    return NO_ERROR;
  }
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return GetLastError();
  text::Wide full(needed, text::Unit{0});
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0) return GetLastError();
  if (length >= needed) return ERROR_FILENAME_EXCED_RANGE;
  full.resize(length);
  if (text::needsLongForm(full.size())) {
    wide = text::longPathForm(full);
  }
  return NO_ERROR;
}

}  // namespace windows

ErrorCode openInput(const char* path, FileHandle& handle) {
  handle = kInvalidHandle;
  text::Wide wide;
  if (const DWORD failed = windows::nativePath(path, wide)) return failed;
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  // Windows refuses to open a folder without FILE_FLAG_BACKUP_SEMANTICS; this answers the
  // same wherever a file system lets one through.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return ERROR_ACCESS_DENIED;
  }
  handle = fileHandleOf(file);
  return NO_ERROR;
}

ErrorCode createOutput(const char* path, bool replace, FileHandle& handle) {
  handle = kInvalidHandle;
  text::Wide wide;
  if (const DWORD failed = windows::nativePath(path, wide)) return failed;
  const HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  handle = fileHandleOf(file);
  return NO_ERROR;
}

ErrorCode fileSize(FileHandle handle, std::uint64_t& size) {
  const HANDLE file = handleOf(handle);
  // A device or a pipe has no length to read up to.
  if (GetFileType(file) != FILE_TYPE_DISK) return ERROR_INVALID_FUNCTION;
  // The whole 64-bit length: a file of 4 GiB or more must meet the size test as what it is,
  // never as its low 32 bits.
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length)) return GetLastError();
  size = static_cast<std::uint64_t>(length.QuadPart);
  return NO_ERROR;
}

namespace {

// Reads bytes `from` to `from + count` of the file into the same place of `buffer`, each call
// at its own offset, so two threads can read two parts of one handle at once. Gives the bytes
// read; `failure` receives the error that ended the request early.
std::uint32_t readPart(HANDLE file, std::uint8_t* buffer, std::uint32_t from, std::uint32_t count,
                       DWORD& failure) {
  std::uint32_t done = 0;
  while (done < count) {
    const std::uint64_t offset = std::uint64_t{from} + done;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(file, buffer + from + done, count - done, &n, &at)) {
      failure = GetLastError();
      break;
    }
    if (n == 0) {
      failure = ERROR_HANDLE_EOF;  // the file ended: ReadFile reports that as success
      break;
    }
    done += n;
  }
  return done;
}

// The second half of a large read, done beside the main thread's read of the first.
struct FarHalf {
  HANDLE file;
  std::uint8_t* buffer;
  std::uint32_t from;
  std::uint32_t count;
  std::uint32_t done = 0;
  DWORD failure = NO_ERROR;
};

void readFarHalf(void* argument) {
  auto* half = static_cast<FarHalf*>(argument);
  half->done = readPart(half->file, half->buffer, half->from, half->count, half->failure);
}

constexpr std::uint32_t kSplitReadFrom = std::uint32_t{16} << 20;

}  // namespace

ErrorCode readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count,
                    std::uint32_t& done) {
  const HANDLE file = handleOf(handle);
  DWORD failure = NO_ERROR;
  if (count >= kSplitReadFrom) {
    const std::uint32_t split = (count / 2) & ~((std::uint32_t{2} << 20) - 1);
    FarHalf farHalf{file, buffer, split, count - split, 0, NO_ERROR};
    if (runBeside(readFarHalf, &farHalf)) {
      done = readPart(file, buffer, 0, split, failure);
      finishBeside();
      // The bytes read are those read without a gap from the start.
      if (done < split) return failure;
      done = split + farHalf.done;
      return farHalf.done < farHalf.count ? farHalf.failure : NO_ERROR;
    }
  }
  done = readPart(file, buffer, 0, count, failure);
  return done < count ? failure : NO_ERROR;
}

ErrorCode writeExact(FileHandle handle, const std::uint8_t* data, std::uint32_t count,
                     std::uint32_t& done) {
  done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(handleOf(handle), data + done, count - done, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;  // taken nothing, said nothing
    done += n;
  }
  return NO_ERROR;
}

void closeFile(FileHandle handle) {
  if (isValid(handle)) CloseHandle(handleOf(handle));
}

ErrorCode finishOutput(FileHandle handle) {
  if (!isValid(handle)) return NO_ERROR;
  // A network file system may report a failed write only when the handle is closed.
  return CloseHandle(handleOf(handle)) ? NO_ERROR : GetLastError();
}

}  // namespace varnok::platform
