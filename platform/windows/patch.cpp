// The calls that change a file in place, and the rename that never replaces, on Windows.
// Each returns its system error code (GetLastError's value).

#include <windows.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/windows/layer.h"
#include "platform/windows/text.h"

namespace varnok::platform {
namespace {

HANDLE handleOf(FileHandle handle) { return reinterpret_cast<HANDLE>(handle.native); }

ErrorCode lastError() { return static_cast<ErrorCode>(GetLastError()); }

FILETIME filetimeOf(FileTime t) {
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(t.seconds) * 10000000u + t.nanoseconds / 100u;
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(ticks);
  f.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return f;
}

// Read and write, shared with readers (this run's own reading handle among them) and with a
// rename or deletion, not with another writer: a program writing the file meanwhile makes
// the open fail with a sharing violation rather than mix its bytes with these.
HANDLE openReadWrite(const text::Wide& wide) {
  return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ErrorCode renameNoReplace(const char* from, const char* to) {
  text::Wide wideFrom;
  text::Wide wideTo;
  ErrorCode code = windows::libraryPath(from, wideFrom);
  if (code == 0) code = windows::libraryPath(to, wideTo);
  if (code != 0) return code;
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` fails the move (ERROR_ALREADY_EXISTS).
  // A virus scanner that looks at the new file as it is closed is waited for.
  return windows::whileHeld([&]() -> ErrorCode {
    return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : lastError();
  });
}

namespace {

ErrorCode openForPatchOnce(const text::Wide& wide, FileHandle& handle, bool& madeWritable) {
  HANDLE file = openReadWrite(wide);
  if (file == INVALID_HANDLE_VALUE) {
    const ErrorCode denied = lastError();
    // A read-only file opens for writing only once it is no longer read-only; the attribute
    // comes back if it still will not open, and after the patch through keepMode().
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (denied != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !SetFileAttributesW(wide.c_str(),
                            attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      return denied;
    }
    file = openReadWrite(wide);
    if (file == INVALID_HANDLE_VALUE) {
      const ErrorCode failure = lastError();
      SetFileAttributesW(wide.c_str(), attributes);
      return failure;
    }
    madeWritable = true;
  }
  handle = FileHandle{reinterpret_cast<std::intptr_t>(file)};
  return 0;
}

}  // namespace

ErrorCode openForPatch(const char* path, FileHandle& handle, bool& madeWritable) {
  handle = kInvalidHandle;
  madeWritable = false;
  text::Wide wide;
  const ErrorCode code = windows::libraryPath(path, wide);
  if (code != 0) return code;
  // A program that has the file open for a moment (a player reading it, the indexer) is
  // waited for.
  return windows::whileHeld([&] { return openForPatchOnce(wide, handle, madeWritable); });
}

ErrorCode writeAt(FileHandle handle, std::uint64_t offset, const std::uint8_t* data,
                  std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    const std::uint64_t at = offset + done;
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!WriteFile(handleOf(handle), data + done, count - done, &n, &place)) return lastError();
    if (n == 0) return ERROR_DISK_FULL;
    done += n;
  }
  return 0;
}

ErrorCode flushData(FileHandle handle) {
  return FlushFileBuffers(handleOf(handle)) ? 0 : lastError();
}

ErrorCode keepMode(FileHandle handle, std::uint32_t mode) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(handleOf(handle), FileBasicInfo, &info, sizeof info)) {
    return lastError();
  }
  const bool readOnly = (mode & 0200) == 0;
  if (readOnly == ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)) return 0;
  // Only the read-only attribute changes: hidden, system and archive stay, and times of 0
  // leave every time as it is.
  info.FileAttributes ^= FILE_ATTRIBUTE_READONLY;
  info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  info.CreationTime.QuadPart = 0;
  info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = 0;
  info.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(handleOf(handle), FileBasicInfo, &info, sizeof info)
             ? 0
             : lastError();
}

ErrorCode setFolderAttributes(const char* path, std::uint32_t /*mode*/, FileTime accessed,
                              FileTime modified) {
  // A folder's read-only attribute means something else on Windows (a customised folder):
  // only the times are carried over.
  text::Wide wide;
  const ErrorCode code = windows::libraryPath(path, wide);
  if (code != 0) return code;
  const HANDLE folder = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return lastError();
  const FILETIME access = filetimeOf(accessed);
  const FILETIME write = filetimeOf(modified);
  const ErrorCode result = SetFileTime(folder, nullptr, &access, &write) ? 0 : lastError();
  CloseHandle(folder);
  return result;
}

}  // namespace varnok::platform
