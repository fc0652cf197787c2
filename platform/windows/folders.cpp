// Paths and folders on Windows: a path's root and full form, the patterns of an argument, the
// listing of a folder, the status of what a path names, and the folders a run makes. Paths
// arrive as WTF-8 with '/' or '\' between names and go to the system as UTF-16, absolute, in
// the "\\?\" form.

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
using windows::filetimeOf;
using windows::isPlaceholder;
using windows::timeOf;

namespace {

DWORD lastCode() { return GetLastError(); }

bool isVerbatim(const text::Wide& wide) {
  return wide.size() >= 4 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] == L'?' &&
         wide[3] == L'\\';
}

}  // namespace

// The one conversion of a path for the system, in either form (layer.h).
DWORD windows::systemPath(const char* path, PathForm form, text::Wide& wide) {
  if (!text::toWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
  if (form == PathForm::asTyped) {
    const DWORD folder = GetCurrentDirectoryW(0, nullptr);
    if (!text::needsLongForm(wide.size()) && !text::needsLongForm(wide.size() + folder)) {
      return NO_ERROR;
    }
  } else {
    if (wide.empty()) return ERROR_PATH_NOT_FOUND;
    if (isVerbatim(wide)) {
      for (text::Unit& unit : wide) {
        if (unit == L'/') unit = L'\\';
      }
      return NO_ERROR;
    }
  }
  // Made absolute by the system's own rules for what a user types (the drive's current
  // folder for "M:Music", "." and ".." applied), so that every call resolves it alike.
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return GetLastError();
  text::Wide full(needed, text::Unit{0});
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0) return GetLastError();
  if (length >= needed) return ERROR_FILENAME_EXCED_RANGE;
  full.resize(length);
  if (form == PathForm::verbatim || text::needsLongForm(full.size())) {
    wide = text::longPathForm(full);
  }
  return NO_ERROR;
}

namespace {

DWORD wideOf(const char* path, text::Wide& wide) {
  return windows::systemPath(path, windows::PathForm::verbatim, wide);
}

Error copyOut(const std::string& text, char* buffer, std::size_t capacity) {
  if (text.size() >= capacity) return Error(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return {};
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

bool isLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

}  // namespace

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

char pathSeparator() { return '\\'; }

std::size_t rootLength(const char* path, std::size_t length) {
  return text::rootLength(std::string_view(path, length));
}

Error fullPath(const char* path, char* buffer, std::size_t capacity) {
  text::Wide wide;
  const DWORD code = wideOf(path, wide);
  return code != 0 ? Error(code) : copyOut(text::toWtf8(wide), buffer, capacity);
}

Error expandPath(const char* path, void (*each)(void*, const char*, const char*), void* context) {
  // Neither cmd.exe nor PowerShell expands a pattern for the program: only the last name's is
  // taken here, as cmd.exe's own commands take it.
  const std::string_view typed(path);
  const std::size_t root = text::rootLength(typed);
  std::size_t start = typed.size();
  while (start > root && !isPathSeparator(typed[start - 1])) --start;
  const std::string_view pattern = typed.substr(start);
  if (pattern.find_first_of("*?") == std::string_view::npos) {
    text::Wide wide;
    const DWORD code = wideOf(path, wide);
    if (code != 0) return Error(code);
    each(context, path, text::toWtf8(wide).c_str());
    return {};
  }
  const std::string shownFolder(typed.substr(0, start));
  text::Wide folder;
  DWORD code = wideOf(shownFolder.empty() ? "." : shownFolder.c_str(), folder);
  if (code != 0) return Error(code);
  if (folder.back() != L'\\') folder += L'\\';
  text::Wide wanted;
  if (!text::toWide(pattern, wanted)) return Error(ERROR_NO_UNICODE_TRANSLATION);
  const text::Wide search = folder + wanted;

  WIN32_FIND_DATAW entry;
  const HANDLE found = FindFirstFileExW(search.c_str(), FindExInfoBasic, &entry,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) return Error(lastCode());
  std::vector<std::string> names;
  do {
    std::string name = text::toWtf8(entry.cFileName);
    if (name != "." && name != ".." && matchesName(wanted, entry.cFileName)) {
      names.push_back(std::move(name));
    }
  } while (FindNextFileW(found, &entry));
  code = lastCode();
  FindClose(found);
  if (code != ERROR_NO_MORE_FILES) return Error(code);
  if (names.empty()) return Error(ERROR_FILE_NOT_FOUND);
  std::sort(names.begin(), names.end());
  const std::string full = text::toWtf8(folder);
  for (const std::string& name : names) {
    each(context, (shownFolder + name).c_str(), (full + name).c_str());
  }
  return {};
}

Error listFolder(const char* path, void (*each)(void*, const char*, EntryKind), void* context) {
  text::Wide wide;
  DWORD code = wideOf(path, wide);
  if (code != 0) return Error(code);
  if (wide.back() != L'\\') wide += L'\\';
  wide += L'*';
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    code = lastCode();
    // Every other folder lists "." and "..", but an empty drive's root has no entry at all,
    // which the system gives as the file not found: the folder is there, and empty.
    if (code == ERROR_FILE_NOT_FOUND) {
      wide.pop_back();
      const DWORD attributes = GetFileAttributesW(wide.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
      }
    }
    return Error(code);
  }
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
  code = lastCode();
  FindClose(search);
  return Error(code == ERROR_NO_MORE_FILES ? 0 : code);
}

Error pathStatus(const char* path, FileStatus& status) {
  text::Wide wide;
  const DWORD code = wideOf(path, wide);
  if (code != 0) return Error(code);
  const HANDLE file = openForStatus(wide);
  if (file == INVALID_HANDLE_VALUE) return Error(lastCode());
  const DWORD result = windows::statusOf(file, status);
  CloseHandle(file);
  return Error(result);
}

Error removeEmptyFolder(const char* path) {
  text::Wide wide;
  const DWORD code = wideOf(path, wide);
  if (code != 0) return Error(code);
  // RemoveDirectoryW removes only an empty folder. Only the clean-up of a copy removes one: a
  // program that has the folder open (Explorer, the indexer) is waited for, after Ctrl+C too.
  return Error(
      windows::whileHeld([&]() -> DWORD { return RemoveDirectoryW(wide.c_str()) ? 0 : lastCode(); },
                         windows::Step::name, windows::OnInterrupt::wait));
}

Error makeFolder(const char* path) {
  text::Wide wide;
  const DWORD code = wideOf(path, wide);
  if (code != 0) return Error(code);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
  const DWORD failure = lastCode();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (failure == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};
  }
  return Error(failure);
}

Error canonicalPath(const char* path, char* buffer, std::size_t capacity) {
  text::Wide wide;
  DWORD code = wideOf(path, wide);
  if (code != 0) return Error(code);
  const HANDLE file = openForStatus(wide);
  if (file == INVALID_HANDLE_VALUE) return Error(lastCode());
  const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, VOLUME_NAME_DOS);
  text::Wide final(needed + 1, text::Unit{0});
  const DWORD length =
      needed == 0 ? 0 : GetFinalPathNameByHandleW(file, final.data(), needed + 1, VOLUME_NAME_DOS);
  code = length == 0 ? lastCode() : 0;
  CloseHandle(file);
  if (code != 0) return Error(code);
  final.resize(length);
  // As the system gives it, "\\?\C:\..." or "\\?\UNC\server\...": the form that every
  // other call takes as it stands.
  return copyOut(text::toWtf8(final), buffer, capacity);
}

Error setFolderAttributes(const char* path, std::uint32_t /*mode*/, FileTime accessed,
                          FileTime modified) {
  // A folder's read-only attribute means something else on Windows (a customised folder):
  // only the times are carried over.
  text::Wide wide;
  const DWORD code = wideOf(path, wide);
  if (code != 0) return Error(code);
  const HANDLE folder = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return Error(lastCode());
  const FILETIME access = filetimeOf(accessed);
  const FILETIME write = filetimeOf(modified);
  const DWORD result = SetFileTime(folder, nullptr, &access, &write) ? 0 : lastCode();
  CloseHandle(folder);
  return Error(result);
}

}  // namespace varnok::platform
