// The platform layer on Windows: files. The input and the output of a run of one file; the
// files that library runs read, copy and patch in place, their status, renames and removal.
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
#include <cstring>

#include "platform/platform.h"
#include "platform/read_span.h"
#include "platform/windows/layer.h"
#include "platform/windows/text.h"

namespace varnok::platform {

using windows::filetimeOf;
using windows::isPlaceholder;
using windows::timeOf;

namespace {

HANDLE handleOf(FileHandle handle) { return reinterpret_cast<HANDLE>(handle.native); }

FileHandle fileHandleOf(HANDLE file) { return FileHandle{reinterpret_cast<std::intptr_t>(file)}; }

ErrorCode lastError() { return static_cast<ErrorCode>(GetLastError()); }

ErrorCode wideOf(const char* path, text::Wide& wide) { return windows::libraryPath(path, wide); }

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

ErrorCode fileEndedError() { return ERROR_HANDLE_EOF; }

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

// ---- The files of library runs, and the in-place patch --------------------------------

ErrorCode handleStatus(FileHandle handle, FileStatus& status) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(handle), &info)) return lastError();
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.kind = folder                                            ? EntryKind::folder
                : GetFileType(handleOf(handle)) == FILE_TYPE_DISK ? EntryKind::file
                                                                  : EntryKind::other;
  status.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  status.links = info.nNumberOfLinks;
  // What the permission bits can say here: read-only or not.
  status.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  status.owner = 0;
  status.group = 0;
  status.accessed = timeOf(info.ftLastAccessTime);
  status.modified = timeOf(info.ftLastWriteTime);
  // The identity: the 128-bit file ID where the file system gives one (on ReFS the 64-bit
  // index alone may name two files), else the index. An ID of all ones is the system's
  // "unknown": it stays 0, which makes no two files one.
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handleOf(handle), FileIdInfo, &id, sizeof id)) {
    status.device = id.VolumeSerialNumber;
    std::memcpy(&status.inode, id.FileId.Identifier, 8);
    std::memcpy(&status.inodeHigh, id.FileId.Identifier + 8, 8);
  } else {
    status.device = info.dwVolumeSerialNumber;
    status.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    status.inodeHigh = 0;
  }
  const bool unknown = status.inode == ~std::uint64_t{0} &&
                       (status.inodeHigh == ~std::uint64_t{0} || status.inodeHigh == 0);
  if (unknown) {
    status.inode = 0;
    status.inodeHigh = 0;
  }
  return 0;
}

ErrorCode openForReading(const char* path, FileHandle& handle) {
  handle = kInvalidHandle;
  text::Wide wide;
  const ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  if (isPlaceholder(GetFileAttributesW(wide.c_str()))) return ERROR_FILE_OFFLINE;
  // Shared with every other opener, and with a rename or deletion of the file meanwhile; a
  // program that holds it with no sharing at all is waited for a moment.
  return windows::whileHeld([&]() -> ErrorCode {
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    handle = fileHandleOf(file);
    return 0;
  });
}

ErrorCode readAt(FileHandle handle, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count,
                 std::uint32_t& done) {
  done = 0;
  while (done < count) {
    const std::uint64_t at = offset + done;
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!ReadFile(handleOf(handle), buffer + done, count - done, &n, &place)) {
      const ErrorCode code = lastError();
      return code == ERROR_HANDLE_EOF ? 0 : code;
    }
    if (n == 0) break;
    done += n;
  }
  return 0;
}

ErrorCode createNewFile(const char* path, std::uint32_t mode, FileHandle& handle) {
  handle = kInvalidHandle;
  text::Wide wide;
  const ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  // A name that starts with '.' is hidden on POSIX by its name; here it takes the attribute
  // as well, until setMode() gives the file its final attributes.
  const char* name = path + std::strlen(path);
  while (name > path && !isPathSeparator(name[-1])) --name;
  DWORD attributes = name[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  if ((mode & 0200) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return windows::whileHeld([&]() -> ErrorCode {
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    handle = fileHandleOf(file);
    return 0;
  });
}

ErrorCode writeAll(FileHandle handle, const std::uint8_t* data, std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(handleOf(handle), data + done, count - done, &n, nullptr)) return lastError();
    if (n == 0) return ERROR_DISK_FULL;  // taken nothing, said nothing
    done += n;
  }
  return 0;
}

ErrorCode flushFile(FileHandle handle) {
  return FlushFileBuffers(handleOf(handle)) ? 0 : lastError();
}

ErrorCode setMode(FileHandle handle, std::uint32_t mode) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(handleOf(handle), FileBasicInfo, &info, sizeof info)) {
    return lastError();
  }
  DWORD attributes =
      info.FileAttributes &
      ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
  if ((mode & 0200) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  info.FileAttributes = attributes;
  return SetFileInformationByHandle(handleOf(handle), FileBasicInfo, &info, sizeof info)
             ? 0
             : lastError();
}

ErrorCode setTimes(FileHandle handle, FileTime accessed, FileTime modified) {
  const FILETIME access = filetimeOf(accessed);
  const FILETIME write = filetimeOf(modified);
  return SetFileTime(handleOf(handle), nullptr, &access, &write) ? 0 : lastError();
}

ErrorCode closeHandle(FileHandle handle) {
  if (!isValid(handle)) return 0;
  return CloseHandle(handleOf(handle)) ? 0 : lastError();
}

namespace {

// One deletion. A read-only file is removed only once it is no longer read-only.
ErrorCode removeOnce(const text::Wide& wide) {
  if (DeleteFileW(wide.c_str())) return 0;
  const ErrorCode failure = lastError();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (failure == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) &&
      DeleteFileW(wide.c_str())) {
    return 0;
  }
  return failure;
}

}  // namespace

ErrorCode removeFile(const char* path) {
  text::Wide wide;
  const ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  return windows::whileHeld([&] { return removeOnce(wide); });
}
namespace {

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

ErrorCode renameReplace(const char* from, const char* to) {
  text::Wide wideFrom;
  text::Wide wideTo;
  ErrorCode code = windows::libraryPath(from, wideFrom);
  if (code == 0) code = windows::libraryPath(to, wideTo);
  if (code != 0) return code;
  // The file replaced is one an earlier run made, or a plain copy of the original: it may be
  // held for a moment by a virus scanner or an indexer, which is waited for.
  const auto move = [&]() -> ErrorCode {
    return windows::whileHeld([&]() -> ErrorCode {
      return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                      : lastError();
    });
  };
  code = move();
  // A read-only file is not replaced (ERROR_ACCESS_DENIED); a copy of a read-only original is
  // one. Its attribute is cleared for the move, and set again if the move still fails.
  if (code != ERROR_ACCESS_DENIED) return code;
  const DWORD attributes = GetFileAttributesW(wideTo.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !SetFileAttributesW(wideTo.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return code;
  }
  code = move();
  if (code != 0) SetFileAttributesW(wideTo.c_str(), attributes);
  return code;
}

TimeGranularity timeGranularity(FileHandle handle) {
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(handleOf(handle), nullptr, 0, nullptr, nullptr, nullptr, name,
                                     MAX_PATH + 1)) {
    return {};
  }
  const auto is = [&](const wchar_t* type) { return lstrcmpiW(name, type) == 0; };
  // FAT keeps the time of the last write to 2 s, in local time; exFAT to 10 ms; NTFS and
  // ReFS, as FILETIME, to 100 ns.
  if (is(L"FAT") || is(L"FAT32")) return {2'000'000'000, true};
  if (is(L"exFAT")) return {10'000'000, false};
  return {100, false};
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

}  // namespace varnok::platform
