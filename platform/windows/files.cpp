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

using windows::handleOf;

File fileOf(HANDLE file) { return File(reinterpret_cast<std::intptr_t>(file)); }

DWORD lastCode() { return GetLastError(); }

// The attributes of the file that `wide` names, a link to it followed, read through a handle
// that may read attributes alone: it reads no data, so no cloud provider is asked for any.
DWORD attributesOf(const text::Wide& wide) {
  const HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  FILE_BASIC_INFO info;
  const bool read = GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info) != 0;
  CloseHandle(file);
  return read ? info.FileAttributes : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

namespace {

// The one-file input, held with no sharing.
DWORD openInput(const char* path, File& file) {
  text::Wide wide;
  if (const DWORD failed = windows::systemPath(path, windows::PathForm::asTyped, wide)) {
    return failed;
  }
  const HANDLE input = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (input == INVALID_HANDLE_VALUE) return GetLastError();
  // Windows refuses to open a folder without FILE_FLAG_BACKUP_SEMANTICS; this answers the
  // same wherever a file system lets one through.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(input, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(input);
    return ERROR_ACCESS_DENIED;
  }
  file = fileOf(input);
  return NO_ERROR;
}

// The one-file output, held with no sharing: made new, or replacing the file of that name.
DWORD createOutput(const char* path, bool replace, File& file) {
  text::Wide wide;
  if (const DWORD failed = windows::systemPath(path, windows::PathForm::asTyped, wide)) {
    return failed;
  }
  const HANDLE output =
      CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) return GetLastError();
  file = fileOf(output);
  return NO_ERROR;
}

}  // namespace

Error notRegularFile() { return Error(ERROR_INVALID_FUNCTION); }

Error fileEndedError() { return Error(ERROR_HANDLE_EOF); }

Error File::close() {
  if (!isOpen()) return {};
  const HANDLE file = reinterpret_cast<HANDLE>(std::exchange(native_, kNone));
  // A network file system may report a failed write only when the handle is closed.
  return CloseHandle(file) ? Error() : Error(GetLastError());
}

// ---- The files of library runs, and the in-place patch --------------------------------

namespace windows {

DWORD statusOf(HANDLE file, FileStatus& status) {
  status = FileStatus{};
  // A device or a pipe has no length, times or identity to tell.
  if (GetFileType(file) != FILE_TYPE_DISK) return NO_ERROR;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return GetLastError();
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.kind = folder ? EntryKind::folder : EntryKind::file;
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
  if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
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
  return NO_ERROR;
}

}  // namespace windows

Expected<FileStatus> fileStatus(const File& file) {
  FileStatus status;
  if (const DWORD failed = windows::statusOf(handleOf(file), status)) return Error(failed);
  return status;
}

namespace {

// A file of a library run, for reading: shared with every other opener, and with a rename or
// deletion of the file meanwhile; a program that holds it with no sharing at all is waited
// for a moment.
DWORD openForReading(const char* path, File& file) {
  text::Wide wide;
  const DWORD code = windows::systemPath(path, windows::PathForm::verbatim, wide);
  if (code != 0) return code;
  if (isPlaceholder(attributesOf(wide))) return ERROR_FILE_OFFLINE;
  return windows::whileHeld([&]() -> DWORD {
    const HANDLE input = CreateFileW(wide.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (input == INVALID_HANDLE_VALUE) return lastCode();
    file = fileOf(input);
    return 0;
  });
}

}  // namespace

Expected<std::uint32_t> readAt(const File& file, std::uint64_t offset, std::uint8_t* buffer,
                               std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    const std::uint64_t at = offset + done;
    DWORD n = 0;
    // A range that another program has locked is waited for as a file held is.
    const DWORD code = windows::whileHeld(
        [&]() -> DWORD {
          OVERLAPPED place{};
          place.Offset = static_cast<DWORD>(at);
          place.OffsetHigh = static_cast<DWORD>(at >> 32);
          return ReadFile(handleOf(file), buffer + done, count - done, &n, &place) ? 0 : lastCode();
        },
        windows::Step::data);
    if (code == ERROR_HANDLE_EOF) break;
    if (code != 0) return Error(code);
    if (n == 0) break;
    done += n;
  }
  return done;
}

namespace {

// A file that a library run makes.
DWORD createNewFile(const char* path, std::uint32_t mode, File& file) {
  text::Wide wide;
  const DWORD code = windows::systemPath(path, windows::PathForm::verbatim, wide);
  if (code != 0) return code;
  // A name that starts with '.' is hidden on POSIX by its name; here it takes the attribute
  // as well, until renameNoReplace() gives the file a name that does not.
  const char* name = path + std::strlen(path);
  while (name > path && !isPathSeparator(name[-1])) --name;
  DWORD attributes = name[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  if ((mode & 0200) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return windows::whileHeld([&]() -> DWORD {
    const HANDLE output = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, attributes, nullptr);
    if (output == INVALID_HANDLE_VALUE) return lastCode();
    file = fileOf(output);
    return 0;
  });
}

DWORD openForPatch(const char* path, const FileStatus& planned, File& file);

}  // namespace

Expected<File> openFile(const char* path, Disposition disposition, const OpenFlags& flags) {
  File file;
  DWORD code = ERROR_INVALID_PARAMETER;
  switch (disposition) {
    case Disposition::read:
      code = flags.exclusive ? openInput(path, file) : openForReading(path, file);
      break;
    case Disposition::createNew:
      code =
          flags.exclusive ? createOutput(path, false, file) : createNewFile(path, flags.mode, file);
      break;
    case Disposition::replace:
      code = createOutput(path, true, file);
      break;
    case Disposition::patch:
      if (flags.planned != nullptr) code = openForPatch(path, *flags.planned, file);
      break;
  }
  if (code != NO_ERROR) return Error(code);
  return file;
}

Error writeAll(const File& file, const std::uint8_t* data, std::uint32_t count,
               std::uint64_t offset) {
  std::uint32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    DWORD code = NO_ERROR;
    if (offset == kAtPosition) {
      if (!WriteFile(handleOf(file), data + done, count - done, &n, nullptr)) code = lastCode();
    } else {
      const std::uint64_t at = offset + done;
      // A range that another program has locked is waited for as a file held is, also after
      // Ctrl+C: a patch under way is finished.
      code = windows::whileHeld(
          [&]() -> DWORD {
            OVERLAPPED place{};
            place.Offset = static_cast<DWORD>(at);
            place.OffsetHigh = static_cast<DWORD>(at >> 32);
            return WriteFile(handleOf(file), data + done, count - done, &n, &place) ? 0
                                                                                    : lastCode();
          },
          windows::Step::data, windows::OnInterrupt::wait);
    }
    if (code != NO_ERROR) return Error(code);
    if (n == 0) return Error(ERROR_DISK_FULL);  // taken nothing, said nothing
    done += n;
  }
  return {};
}

// FlushFileBuffers writes the data and everything the file system keeps of the file: there is
// no flush of the data alone.
Error flush(const File& file, Flush /*what*/) {
  return FlushFileBuffers(handleOf(file)) ? Error() : Error(lastCode());
}

Error setMode(const File& file, std::uint32_t mode) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &info, sizeof info)) {
    return Error(lastCode());
  }
  // The hidden attribute stays: it goes with the name (createNewFile(), renameNoReplace()).
  DWORD attributes =
      info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
  if ((mode & 0200) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  info.FileAttributes = attributes;
  return SetFileInformationByHandle(handleOf(file), FileBasicInfo, &info, sizeof info)
             ? Error()
             : Error(lastCode());
}

Error setTimes(const File& file, FileTime accessed, FileTime modified) {
  const FILETIME access = filetimeOf(accessed);
  const FILETIME write = filetimeOf(modified);
  return SetFileTime(handleOf(file), nullptr, &access, &write) ? Error() : Error(lastCode());
}

namespace {

// One deletion. A read-only file is removed only once it is no longer read-only.
DWORD removeOnce(const text::Wide& wide) {
  if (DeleteFileW(wide.c_str())) return 0;
  const DWORD failure = lastCode();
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

Error removeFile(const char* path) {
  text::Wide wide;
  const DWORD code = windows::systemPath(path, windows::PathForm::verbatim, wide);
  if (code != 0) return Error(code);
  // Also the clean-up of Ctrl+C: a virus scanner that looks at a temporary file is waited for
  // all the same.
  return Error(windows::whileHeld([&] { return removeOnce(wide); }, windows::Step::name,
                                  windows::OnInterrupt::wait));
}
namespace {

// Ends the hidden attribute that createNewFile() gives a file whose name starts with '.', now
// that a rename has given it the name `wide`, unless that name starts with '.' too. A holder
// that keeps the attribute from being set for longer than the wait leaves the file whole
// under its name, hidden.
void showUnderName(const text::Wide& wide) {
  std::size_t name = wide.size();
  while (name > 0 && wide[name - 1] != L'\\' && wide[name - 1] != L'/') --name;
  if (name < wide.size() && wide[name] == L'.') return;
  windows::whileHeld([&]() -> DWORD {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    if ((attributes & FILE_ATTRIBUTE_HIDDEN) == 0) return NO_ERROR;
    DWORD shown = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
    if (shown == 0) shown = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(wide.c_str(), shown) ? NO_ERROR : GetLastError();
  });
}

// The two paths of a rename in the form the system takes each name as it stands.
DWORD renamePaths(const char* from, const char* to, text::Wide& wideFrom, text::Wide& wideTo) {
  const DWORD code = windows::systemPath(from, windows::PathForm::verbatim, wideFrom);
  return code != 0 ? code : windows::systemPath(to, windows::PathForm::verbatim, wideTo);
}

}  // namespace

Error renameNoReplace(const char* from, const char* to) {
  text::Wide wideFrom;
  text::Wide wideTo;
  DWORD code = renamePaths(from, to, wideFrom, wideTo);
  if (code != 0) return Error(code);
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` fails the move (ERROR_ALREADY_EXISTS).
  // A virus scanner that looks at the new file as it is closed is waited for. (No flag makes
  // the rename itself durable: MOVEFILE_WRITE_THROUGH concerns only a move that copies the
  // file to another volume, which MOVEFILE_COPY_ALLOWED alone permits.)
  code = windows::whileHeld(
      [&]() -> DWORD { return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), 0) ? 0 : lastCode(); });
  if (code == 0) showUnderName(wideTo);
  return Error(code);
}

Error renameReplace(const char* from, const char* to) {
  text::Wide wideFrom;
  text::Wide wideTo;
  DWORD code = renamePaths(from, to, wideFrom, wideTo);
  if (code != 0) return Error(code);
  // The file replaced is one an earlier run made, or a plain copy of the original: it may be
  // held for a moment by a virus scanner or an indexer, which is waited for.
  const auto move = [&]() -> DWORD {
    return windows::whileHeld([&]() -> DWORD {
      return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                      : lastCode();
    });
  };
  code = move();
  // The temporary file was hidden until now.
  if (code == 0) showUnderName(wideTo);
  // A read-only file is not replaced (ERROR_ACCESS_DENIED); a copy of a read-only original is
  // one. Its attribute is cleared for the move, and set again if the move still fails.
  if (code != ERROR_ACCESS_DENIED) return Error(code);
  const DWORD attributes = GetFileAttributesW(wideTo.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !SetFileAttributesW(wideTo.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return Error(code);
  }
  code = move();
  if (code != 0) SetFileAttributesW(wideTo.c_str(), attributes);
  if (code == 0) showUnderName(wideTo);
  return Error(code);
}

TimeGranularity timeGranularity(const File& file) {
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(handleOf(file), nullptr, 0, nullptr, nullptr, nullptr, name,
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

// Whether the open file is the planned one.
DWORD provenFile(HANDLE file, const FileStatus& planned, bool& same) {
  FileStatus now;
  const DWORD code = windows::statusOf(file, now);
  same = code == 0 && isPlannedFile(now, planned);
  return code;
}

// Gives the open file the read-only attribute, or takes it away, leaving every other
// attribute and every time as it is (times of 0 change nothing).
bool setReadOnly(HANDLE file, bool readOnly) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)) return false;
  const DWORD attributes = info.FileAttributes;
  info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
  if (readOnly) info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (info.FileAttributes == attributes) return true;
  info.CreationTime.QuadPart = 0;
  info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = 0;
  info.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0;
}

// Read and write, shared with readers (this run's own reading handle among them) and with a
// rename or deletion, not with another writer: a program writing the file meanwhile makes
// the open fail with a sharing violation rather than mix its bytes with these, and no other
// writer (another run's patch among them) opens the file until the patch closes it.
constexpr DWORD kPatchAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kPatchSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

DWORD openForPatchOnce(const text::Wide& wide, const FileStatus& planned, File& patched) {
  bool same = false;
  HANDLE file = CreateFileW(wide.c_str(), kPatchAccess, kPatchSharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    const DWORD code = provenFile(file, planned, same);
    if (code != 0 || !same) {
      CloseHandle(file);
      return code;
    }
    patched = fileOf(file);
    return 0;
  }
  const DWORD denied = lastCode();
  if (denied != ERROR_ACCESS_DENIED) return denied;
  // A read-only file opens for writing only once it is no longer read-only. It is opened for
  // its attributes (which the read-only attribute allows), proven, made writable through that
  // handle, reopened for writing from that handle (never from the name), and made read-only
  // again at once: access is checked at the opening, and the writing handle keeps its access.
  // So a kill, a power loss or the end of the console's grace time leaves it read-only.
  const HANDLE attributes = CreateFileW(wide.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
  if (attributes == INVALID_HANDLE_VALUE) return denied;
  DWORD code = provenFile(attributes, planned, same);
  FILE_BASIC_INFO info;
  if (code == 0 && same &&
      !GetFileInformationByHandleEx(attributes, FileBasicInfo, &info, sizeof info)) {
    code = lastCode();
  }
  if (code != 0 || !same) {
    CloseHandle(attributes);
    return code;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 || !setReadOnly(attributes, false)) {
    CloseHandle(attributes);
    return denied;
  }
  file = ReOpenFile(attributes, kPatchAccess, kPatchSharing, 0);
  code = file != INVALID_HANDLE_VALUE ? 0 : lastCode();
  // Should the attribute not come back here, restoreMode() sets it again after the patch.
  setReadOnly(attributes, true);
  CloseHandle(attributes);
  if (code != 0) return code;
  patched = fileOf(file);
  return 0;
}

DWORD openForPatch(const char* path, const FileStatus& planned, File& file) {
  text::Wide wide;
  const DWORD code = windows::systemPath(path, windows::PathForm::verbatim, wide);
  if (code != 0) return code;
  // A program that has the file open for a moment (a player reading it, the indexer, another
  // run's patch) is waited for.
  return windows::whileHeld([&] { return openForPatchOnce(wide, planned, file); });
}

}  // namespace

Expected<bool> lockForPatch(const File& /*file*/) {
  // The patch's sharing keeps every other writer out, another run's patch among them, and
  // readers (players) go on reading: a byte-range lock would fail their reads instead.
  return false;
}

Error restoreMode(const File& file, std::uint32_t mode) {
  // Only the read-only attribute changes: hidden, system and archive stay.
  return setReadOnly(handleOf(file), (mode & 0200) == 0) ? Error() : Error(lastCode());
}

}  // namespace varnok::platform
