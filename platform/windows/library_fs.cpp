// Files and folders for library runs on Windows. Each call returns its system error code
// (GetLastError's value) rather than recording it, so that the threads of a library run never
// share an error. Paths arrive as WTF-8 with '/' or '\' between names and go to the system as
// UTF-16, absolute, in the "\\?\" form.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/layer.h"
#include "platform/windows/text.h"

namespace varnok::platform {
namespace {

HANDLE handleOf(FileHandle handle) { return reinterpret_cast<HANDLE>(handle.native); }

FileHandle fileHandleOf(HANDLE file) { return FileHandle{reinterpret_cast<std::intptr_t>(file)}; }

ErrorCode lastError() { return static_cast<ErrorCode>(GetLastError()); }

bool isVerbatim(const text::Wide& wide) {
  return wide.size() >= 4 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] == L'?' &&
         wide[3] == L'\\';
}

// `path` as the system takes it: absolute, in the "\\?\" form. A path in that form already
// (fullPath()'s, with names from a listing appended) goes as it stands, only with '\' for
// each '/', which is no separator there and which no name holds; any other is made absolute
// here, by the system's own rules for what a user types (the drive's current folder for
// "M:Music", "." and ".." applied), so that every call resolves it alike.
ErrorCode wideOf(const char* path, text::Wide& wide) {
  if (!text::toWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
  if (wide.empty()) return ERROR_PATH_NOT_FOUND;
  if (isVerbatim(wide)) {
    for (text::Unit& unit : wide) {
      if (unit == L'/') unit = L'\\';
    }
    return 0;
  }
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return lastError();
  text::Wide full(needed, text::Unit{0});
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0) return lastError();
  if (length >= needed) return ERROR_FILENAME_EXCED_RANGE;
  full.resize(length);
  wide = text::longPathForm(full);
  return 0;
}

ErrorCode copyOut(const std::string& text, char* buffer, std::size_t capacity) {
  if (text.size() >= capacity) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

// A FILETIME's 100-nanosecond count since 1601 as seconds and nanoseconds, and back: the
// library run only carries the value from one file to another.
FileTime timeOf(const FILETIME& t) {
  const std::uint64_t ticks = std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime;
  return {static_cast<std::int64_t>(ticks / 10000000u),
          static_cast<std::uint32_t>(ticks % 10000000u * 100u)};
}

FILETIME filetimeOf(FileTime t) {
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(t.seconds) * 10000000u + t.nanoseconds / 100u;
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(ticks);
  f.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return f;
}

// Opens what `path` names to read its attributes only, following links, a folder included.
HANDLE openForStatus(const text::Wide& wide) {
  return CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool sameLetter(text::Unit a, text::Unit b) {
  return a == b || CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL;
}

// The units of the character at `at`: a pair of surrogates is one character.
std::size_t characterAt(text::WideView name, std::size_t at) {
  const bool pair = at + 1 < name.size() && name[at] >= 0xD800 && name[at] < 0xDC00 &&
                    name[at + 1] >= 0xDC00 && name[at + 1] <= 0xDFFF;
  return pair ? 2 : 1;
}

// True when the name itself matches `pattern`: '*' any run of characters, '?' one, every
// other character itself in either letter case, and a pattern that ends in ".*" also the name
// with no extension ("*.*" any name), as the system's own matching has it. The system also
// matches a pattern against a file's short 8.3 name, which makes "*.m4a" take "song.m4a~"
// (SONG~1.M4A) and "song.m4abak": what it finds is held to the name shown.
bool matchesName(text::WideView pattern, text::WideView name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t starP = text::WideView::npos;
  std::size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == L'?') {
      n += characterAt(name, n);
      ++p;
    } else if (p < pattern.size() && sameLetter(pattern[p], name[n])) {
      ++n;
      ++p;
    } else if (starP != text::WideView::npos) {
      starN += characterAt(name, starN);
      n = starN;
      p = starP + 1;
    } else {
      return false;
    }
  }
  const auto onlyStars = [&](std::size_t from) {
    return pattern.find_first_not_of(L'*', from) == text::WideView::npos;
  };
  return onlyStars(p) || (pattern.substr(p, 2) == text::WideView(L".*") && onlyStars(p + 2));
}

// A file whose data is elsewhere: a cloud file's placeholder (FILE_ATTRIBUTE_RECALL_ON_OPEN,
// FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, whose values the system documents), or one that
// storage management moved off the disk. Opening it to read would fetch it. Its attributes
// come from the folder's entry, without touching the data.
bool isPlaceholder(DWORD attributes) {
  constexpr DWORD kRecallOnOpen = 0x00040000;
  constexpr DWORD kRecallOnDataAccess = 0x00400000;
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_OFFLINE | kRecallOnOpen | kRecallOnDataAccess)) != 0;
}

bool isLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

}  // namespace

DWORD windows::libraryPath(const char* path, text::Wide& wide) { return wideOf(path, wide); }

void errorText(ErrorCode code, char* buffer, std::size_t capacity) {
  if (capacity == 0) return;
  const std::string system = windows::systemMessage(code);
  // messageText ends the text with one line break; the library run's texts have none.
  const std::size_t written = text::messageText(system, buffer, capacity);
  if (written > 0 && buffer[written - 1] == '\n') buffer[written - 1] = '\0';
}

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

std::size_t rootLength(const char* path, std::size_t length) {
  return text::rootLength(std::string_view(path, length));
}

ErrorCode fullPath(const char* path, char* buffer, std::size_t capacity) {
  text::Wide wide;
  const ErrorCode code = wideOf(path, wide);
  return code != 0 ? code : copyOut(text::toWtf8(wide), buffer, capacity);
}

ErrorCode expandPath(const char* path, void (*each)(void*, const char*, const char*),
                     void* context) {
  // Neither cmd.exe nor PowerShell expands a pattern for the program: only the last name's is
  // taken here, as cmd.exe's own commands take it.
  const std::string_view typed(path);
  const std::size_t root = text::rootLength(typed);
  std::size_t start = typed.size();
  while (start > root && !isPathSeparator(typed[start - 1])) --start;
  const std::string_view pattern = typed.substr(start);
  if (pattern.find_first_of("*?") == std::string_view::npos) {
    text::Wide wide;
    const ErrorCode code = wideOf(path, wide);
    if (code != 0) return code;
    each(context, path, text::toWtf8(wide).c_str());
    return 0;
  }
  const std::string shownFolder(typed.substr(0, start));
  text::Wide folder;
  ErrorCode code = wideOf(shownFolder.empty() ? "." : shownFolder.c_str(), folder);
  if (code != 0) return code;
  if (folder.back() != L'\\') folder += L'\\';
  text::Wide wanted;
  if (!text::toWide(pattern, wanted)) return ERROR_NO_UNICODE_TRANSLATION;
  const text::Wide search = folder + wanted;

  WIN32_FIND_DATAW entry;
  const HANDLE found = FindFirstFileExW(search.c_str(), FindExInfoBasic, &entry,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) return lastError();
  std::vector<std::string> names;
  do {
    std::string name = text::toWtf8(entry.cFileName);
    if (name != "." && name != ".." && matchesName(wanted, entry.cFileName)) {
      names.push_back(std::move(name));
    }
  } while (FindNextFileW(found, &entry));
  code = lastError();
  FindClose(found);
  if (code != ERROR_NO_MORE_FILES) return code;
  if (names.empty()) return ERROR_FILE_NOT_FOUND;
  std::sort(names.begin(), names.end());
  const std::string full = text::toWtf8(folder);
  for (const std::string& name : names) {
    each(context, (shownFolder + name).c_str(), (full + name).c_str());
  }
  return 0;
}

bool isNotFound(ErrorCode code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isExists(ErrorCode code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

bool isNotDownloaded(ErrorCode code) { return code == ERROR_FILE_OFFLINE; }

ErrorCode listFolder(const char* path, void (*each)(void*, const char*, EntryKind), void* context) {
  text::Wide wide;
  ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  if (wide.back() != L'\\') wide += L'\\';
  wide += L'*';
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return lastError();
  do {
    const std::string name = text::toWtf8(entry.cFileName);
    if (name == "." || name == "..") continue;
    const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link to a folder (or a junction) carries the folder attribute itself.
    EntryKind kind = folder ? EntryKind::folder : EntryKind::file;
    if (isLink(entry.dwFileAttributes, entry.dwReserved0)) {
      kind = folder ? EntryKind::linkToFolder : EntryKind::linkToFile;
    }
    each(context, name.c_str(), kind);
  } while (FindNextFileW(search, &entry));
  code = lastError();
  FindClose(search);
  return code == ERROR_NO_MORE_FILES ? 0 : code;
}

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

ErrorCode pathStatus(const char* path, FileStatus& status) {
  text::Wide wide;
  const ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  const HANDLE file = openForStatus(wide);
  if (file == INVALID_HANDLE_VALUE) return lastError();
  const ErrorCode result = handleStatus(fileHandleOf(file), status);
  CloseHandle(file);
  return result;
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

ErrorCode setOwner(FileHandle /*handle*/, std::uint32_t /*owner*/, std::uint32_t /*group*/) {
  // A new file takes its folder's inherited permissions, as the original did.
  return 0;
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

// One rename of `from` over `to`. A read-only file cannot be replaced: its attribute goes for
// the rename, and comes back if the rename fails all the same.
ErrorCode renameOnce(const text::Wide& from, const text::Wide& to) {
  // Written through: the rename is on the disk when the call returns, so there is no folder
  // to flush afterwards.
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return 0;
  ErrorCode code = lastError();
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (code != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !SetFileAttributesW(to.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    return code;
  }
  if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return 0;
  code = lastError();
  SetFileAttributesW(to.c_str(), attributes);
  return code;
}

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

ErrorCode renameOver(const char* from, const char* to) {
  text::Wide wideFrom;
  text::Wide wideTo;
  ErrorCode code = wideOf(from, wideFrom);
  if (code == 0) code = wideOf(to, wideTo);
  if (code != 0) return code;
  // A program that has the original open for a moment is waited for.
  return windows::whileHeld([&] { return renameOnce(wideFrom, wideTo); });
}

ErrorCode flushFolder(const char* /*path*/) {
  return 0;  // renameOver() writes its rename through
}

ErrorCode removeFile(const char* path) {
  text::Wide wide;
  const ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  return windows::whileHeld([&] { return removeOnce(wide); });
}

ErrorCode removeEmptyFolder(const char* path) {
  text::Wide wide;
  const ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  // RemoveDirectoryW removes only an empty folder.
  return RemoveDirectoryW(wide.c_str()) ? 0 : lastError();
}

ErrorCode makeFolder(const char* path) {
  text::Wide wide;
  const ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  if (CreateDirectoryW(wide.c_str(), nullptr)) return 0;
  const ErrorCode failure = lastError();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (failure == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return 0;
  }
  return failure;
}

ErrorCode canonicalPath(const char* path, char* buffer, std::size_t capacity) {
  text::Wide wide;
  ErrorCode code = wideOf(path, wide);
  if (code != 0) return code;
  const HANDLE file = openForStatus(wide);
  if (file == INVALID_HANDLE_VALUE) return lastError();
  const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, VOLUME_NAME_DOS);
  text::Wide final(needed + 1, text::Unit{0});
  const DWORD length =
      needed == 0 ? 0 : GetFinalPathNameByHandleW(file, final.data(), needed + 1, VOLUME_NAME_DOS);
  code = length == 0 ? lastError() : 0;
  CloseHandle(file);
  if (code != 0) return code;
  final.resize(length);
  // As the system gives it, "\\?\C:\..." or "\\?\UNC\server\...": the form that every
  // other call takes as it stands.
  return copyOut(text::toWtf8(final), buffer, capacity);
}

}  // namespace varnok::platform
