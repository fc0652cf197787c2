// The library run's calls of the Windows layer on real files: paths made absolute once with
// the names of a listing appended as they stand, patterns, roots, and file identity.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/paths.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/windows/text.h"
#include "tests/windows/scratch.h"

namespace varnok::platform {
namespace {

std::string utf8(const std::wstring& wide) { return text::toWtf8(wide); }

std::string full(const std::string& path) {
  std::string buffer(kPathCapacity, '\0');
  EXPECT_EQ(scratch::codeOf(fullPath(path.c_str(), buffer.data(), buffer.size())), 0u) << path;
  return buffer.c_str();
}

std::string readAll(const std::string& path) {
  File handle;
  if (scratch::openInto(path.c_str(), Disposition::read, handle) != 0) return "(cannot open)";
  char bytes[64];
  std::uint32_t done = 0;
  const std::uint32_t code =
      scratch::readInto(handle, 0, reinterpret_cast<std::uint8_t*>(bytes), sizeof bytes, done);
  EXPECT_EQ(scratch::codeOf(handle.close()), 0u);
  return code == 0 ? std::string(bytes, done) : "(cannot read)";
}

void collectName(void* context, const char* name, EntryKind) {
  static_cast<std::vector<std::string>*>(context)->push_back(name);
}

void collectPair(void* context, const char* shown, const char* fullName) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(context)->push_back(
      {shown, fullName});
}

// The scratch folder is the current folder while a test runs.
class LibraryLayer : public scratch::CurrentFolder {
 protected:
  // Made through the "\\?\" form, as a macOS or NAS tagger leaves them: the names stand.
  std::wstring verbatim(const std::wstring& name) const { return L"\\\\?\\" + at(name); }
};

TEST(WindowsPaths, RootsAreNeverCut) {
  const struct {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"C:\\x", "C:\\", "x"},
      {"C:\\x\\", "C:\\", "x"},
      {"C:\\", "C:\\", ""},
      {"C:x", "C:", "x"},
      {"C:", "C:", ""},
      {"\\x", "\\", "x"},
      {"\\\\nas\\music\\Jazz", "\\\\nas\\music\\", "Jazz"},
      {"\\\\nas\\music\\", "\\\\nas\\music\\", ""},
      {"\\\\?\\C:\\Music\\R.E.M.", "\\\\?\\C:\\Music", "R.E.M."},
      {"\\\\?\\C:\\Music", "\\\\?\\C:\\", "Music"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\", ""},
      {"\\\\?\\UNC\\nas\\music\\a.m4a", "\\\\?\\UNC\\nas\\music\\", "a.m4a"},
      {"Trail \\a.m4a", "Trail ", "a.m4a"},
      {"a.m4a", ".", "a.m4a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parentOf(c.path), c.parent);
    EXPECT_EQ(lastName(c.path), c.name);
  }
  const struct {
    const char* path;
    const char* name;
  } roots[] = {{"M:\\", "M"},
               {"\\\\?\\M:\\", "M"},
               {"\\\\nas\\music\\", "music"},
               {"\\\\nas\\music", "music"},
               {"\\\\?\\UNC\\nas\\music\\", "music"},
               {"Music", ""}};
  for (const auto& r : roots) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(rootName(r.path), r.name);
  }
  EXPECT_EQ(joinPath("M:", "a.m4a"), "M:a.m4a") << "in the drive's current folder";
  EXPECT_EQ(joinPath("M:\\", "a.m4a"), "M:\\a.m4a");
  EXPECT_EQ(joinPath("\\\\?\\C:\\Music", "R.E.M."), "\\\\?\\C:\\Music\\R.E.M.");
  EXPECT_EQ(joinPath("Music/Jazz", "j.m4a"), "Music/Jazz\\j.m4a")
      << "the typed part stays as typed";
  EXPECT_EQ(joinPath("M:\\Music\\", "j.m4a"), "M:\\Music\\j.m4a");
}

// Each name that a listing gives reaches its own entry, also where the system's rules for a
// typed path would trim it ("R.E.M." to "R.E.M", "Trail " to "Trail") or read it as a device.
TEST_F(LibraryLayer, ListedNamesReachTheEntriesListed) {
  const std::wstring names[] = {L"R.E.M.", L"R.E.M", L"Trail ", L"Trail", L"aux.m4a", L"x."};
  for (const std::wstring& name : names) {
    ASSERT_TRUE(CreateDirectoryW(verbatim(L"d").c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    scratch::writeFile(verbatim(L"d\\" + name),
                       scratch::Bytes(name.begin(), name.end()));  // each holds its own name
  }
  const std::string folder = full("d");
  EXPECT_EQ(folder.rfind("\\\\?\\", 0), 0u) << folder;
  std::vector<std::string> listed;
  ASSERT_EQ(scratch::codeOf(listFolder(folder.c_str(), collectName, &listed)), 0u);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const std::wstring& name : names) expected.push_back(utf8(name));
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(listed, expected);
  for (const std::string& name : listed) {
    SCOPED_TRACE(name);
    const std::string path = joinPath(folder, name);
    FileStatus status;
    ASSERT_EQ(scratch::codeOf(pathStatus(path.c_str(), status)), 0u);
    EXPECT_EQ(status.kind, EntryKind::file);
    EXPECT_EQ(readAll(path), name);
  }
  // Made by the same names: a folder "Harry Jr." and a file in it.
  const std::string made = joinPath(folder, "Harry Jr.");
  ASSERT_EQ(scratch::codeOf(makeFolder(made.c_str())), 0u);
  File handle;
  ASSERT_EQ(scratch::openInto(joinPath(made, "song.m4a").c_str(), Disposition::createNew, handle,
                              scratch::creating(0644)),
            0u);
  EXPECT_EQ(scratch::codeOf(handle.close()), 0u);
  EXPECT_NE(GetFileAttributesW(verbatim(L"d\\Harry Jr.\\song.m4a").c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(verbatim(L"d\\Harry Jr").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LibraryLayer, PatternsInTheLastNameMatchInNameOrder) {
  CreateDirectoryW(at(L"lib").c_str(), nullptr);
  CreateDirectoryW(verbatim(L"lib\\R.E.M.").c_str(), nullptr);
  // "song.m4a~" and "x.m4abak" have short names that end in ".M4A" where the file system
  // makes them (and under Wine): the pattern is the names' own, not theirs.
  for (const wchar_t* name : {L"lib\\b.m4a", L"lib\\A.m4a", L"lib\\c.mp3", L"lib\\\x00e9.m4a",
                              L"lib\\song.m4a~", L"lib\\x.m4abak", L"lib\\README"}) {
    scratch::writeFile(at(name), {1});
  }
  const std::string lib = full("lib");
  const struct {
    const char* pattern;
    std::vector<std::pair<std::string, std::string>> found;
  } cases[] = {
      {"lib\\*.m4a",
       {{"lib\\A.m4a", lib + "\\A.m4a"},
        {"lib\\b.m4a", lib + "\\b.m4a"},
        {"lib\\\xc3\xa9.m4a", lib + "\\\xc3\xa9.m4a"}}},
      {"lib/?.m4a",
       {{"lib/A.m4a", lib + "\\A.m4a"},
        {"lib/b.m4a", lib + "\\b.m4a"},
        {"lib/\xc3\xa9.m4a", lib + "\\\xc3\xa9.m4a"}}},
      {"lib\\R*", {{"lib\\R.E.M.", lib + "\\R.E.M."}, {"lib\\README", lib + "\\README"}}},
      {"lib\\*.M4A?", {{"lib\\song.m4a~", lib + "\\song.m4a~"}}},
      {"lib\\README.*", {{"lib\\README", lib + "\\README"}}},
      {"lib", {{"lib", lib}}},
      {"lib\\", {{"lib\\", lib + "\\"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::pair<std::string, std::string>> found;
    EXPECT_EQ(scratch::codeOf(expandPath(c.pattern, collectPair, &found)), 0u);
    EXPECT_EQ(found, c.found);
  }
  // From the current folder, shown as typed: "*.m4a" of cmd.exe.
  ASSERT_TRUE(SetCurrentDirectoryW(at(L"lib").c_str()));
  std::vector<std::pair<std::string, std::string>> here;
  EXPECT_EQ(scratch::codeOf(expandPath("?.m4a", collectPair, &here)), 0u);
  here.pop_back();  // the accented name, seen above
  EXPECT_EQ(here, (std::vector<std::pair<std::string, std::string>>{{"A.m4a", lib + "\\A.m4a"},
                                                                    {"b.m4a", lib + "\\b.m4a"}}));
  ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));

  std::vector<std::pair<std::string, std::string>> none;
  EXPECT_EQ(scratch::codeOf(expandPath("lib\\*.flac", collectPair, &none)), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(isNotFound(expandPath("nowhere\\*.m4a", collectPair, &none)));
  EXPECT_TRUE(none.empty());
}

// Every call resolves a typed name alike: ".." and "." applied once, the drive's current
// folder for "X:", and a long path in the "\\?\" form.
TEST_F(LibraryLayer, TypedNamesAreMadeAbsoluteOnce) {
  CreateDirectoryW(at(L"Music").c_str(), nullptr);
  const std::string here = full(".");
  EXPECT_EQ(here, "\\\\?\\" + utf8(folder_));
  EXPECT_EQ(full("Music\\..\\Music\\."), here + "\\Music");
  EXPECT_EQ(full("Music/"), here + "\\Music\\");
  const std::string drive = utf8(folder_).substr(0, 2);  // "C:": its current folder is here
  EXPECT_EQ(trimSeparators(full(drive)), here);
  EXPECT_EQ(full(drive + "Music"), here + "\\Music");
  EXPECT_EQ(full(here + "/Music"), here + "\\Music") << "'/' becomes '\\' in the \\\\?\\ form";
  std::vector<std::string> listed;
  EXPECT_EQ(scratch::codeOf(listFolder(drive.c_str(), collectName, &listed)), 0u);
  EXPECT_EQ(listed, std::vector<std::string>{"Music"})
      << "the drive's current folder, not its root";
}

TEST_F(LibraryLayer, IdentityTellsOneFileFromAnother) {
  scratch::writeFile(at(L"a.m4a"), {1});
  scratch::writeFile(at(L"b.m4a"), {1});
  ASSERT_TRUE(CreateHardLinkW(at(L"a-again.m4a").c_str(), at(L"a.m4a").c_str(), nullptr));
  FileStatus a, again, b;
  ASSERT_EQ(scratch::codeOf(pathStatus("a.m4a", a)), 0u);
  ASSERT_EQ(scratch::codeOf(pathStatus("a-again.m4a", again)), 0u);
  ASSERT_EQ(scratch::codeOf(pathStatus("b.m4a", b)), 0u);
  EXPECT_TRUE(a.inode != 0 || a.inodeHigh != 0);
  EXPECT_TRUE(isSameFile(a, again));
  EXPECT_FALSE(isSameFile(a, b));
  EXPECT_EQ(a.links, 2u);
  File handle;
  ASSERT_EQ(scratch::openInto("a.m4a", Disposition::read, handle), 0u);
  FileStatus held;
  EXPECT_EQ(scratch::statusInto(handle, held), 0u);
  EXPECT_EQ(scratch::codeOf(handle.close()), 0u);
  EXPECT_TRUE(isSameFile(held, a)) << "a handle and a name agree";
  FileStatus unknown = a;
  unknown.inode = 0;
  unknown.inodeHigh = 0;
  EXPECT_FALSE(isSameFile(unknown, unknown)) << "no identity makes no two files one";
}

// Held by another program with no sharing for longer than the layer waits: each call that
// waits for such a file fails with the sharing violation after about two seconds, the file as
// it was.
TEST_F(LibraryLayer, AFileHeldForLongFailsAfterTheWait) {
  scratch::writeFile(at(L"held.m4a"), {1, 2, 3});
  scratch::writeFile(at(L"new.m4a"), {4});
  const HANDLE held =
      CreateFileW(at(L"held.m4a").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  File handle;
  FileStatus planned;
  const struct {
    const char* name;
    std::function<std::uint32_t()> call;
  } calls[] = {
      {"open for reading",
       [&] { return scratch::openInto("held.m4a", Disposition::read, handle); }},
      {"remove", [&] { return scratch::codeOf(removeFile("held.m4a")); }},
      {"open for patching",
       [&] {
         return scratch::openInto("held.m4a", Disposition::patch, handle,
                                  scratch::patching(planned));
       }},
      {"rename without replacing",
       [&] { return scratch::codeOf(renameNoReplace("held.m4a", "moved.m4a")); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const ULONGLONG start = GetTickCount64();
    // A replacement of an open file is refused as a sharing violation or as access denied.
    const std::uint32_t code = c.call();
    EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) << code;
    const ULONGLONG waited = GetTickCount64() - start;
    EXPECT_GE(waited, 1900u) << "waited for the holder";
    EXPECT_LT(waited, 6000u) << "but not for long";
  }
  CloseHandle(held);
  EXPECT_EQ(scratch::readFile(at(L"held.m4a")), (scratch::Bytes{1, 2, 3}));
  EXPECT_EQ(scratch::readFile(at(L"new.m4a")), (scratch::Bytes{4}));
  EXPECT_EQ(GetFileAttributesW(at(L"moved.m4a").c_str()), INVALID_FILE_ATTRIBUTES);
  // An error that no holder explains is not waited for.
  const ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(isNotFound(Error(scratch::openInto("missing.m4a", Disposition::read, handle))));
  EXPECT_LT(GetTickCount64() - start, 500u);
}

TEST(LibraryErrors, TheSystemsTextOrTheNumber) {
  char text[256];
  errorText(Error(ERROR_FILE_NOT_FOUND), text, sizeof text);
  EXPECT_EQ(std::string(text) + "\n", scratch::textOf(ERROR_FILE_NOT_FOUND));
  errorText(Error(0x2000FFFF), text, sizeof text);  // a customer code that no table holds
  EXPECT_STREQ(text, "System error 536936447");
}

// A player that reads the file lets others read it, not write it: the run reads it at once,
// and waits for it before patching.
TEST_F(LibraryLayer, AFileBeingReadIsReadAtOnceAndWaitedForToPatch) {
  scratch::writeFile(at(L"playing.m4a"), {1, 2, 3});
  const HANDLE player = CreateFileW(at(L"playing.m4a").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(player, INVALID_HANDLE_VALUE);
  File handle;
  ULONGLONG start = GetTickCount64();
  ASSERT_EQ(scratch::openInto("playing.m4a", Disposition::read, handle), 0u);
  EXPECT_LT(GetTickCount64() - start, 500u);
  EXPECT_EQ(scratch::codeOf(handle.close()), 0u);
  FileStatus planned;
  ASSERT_EQ(scratch::codeOf(pathStatus("playing.m4a", planned)), 0u);
  start = GetTickCount64();
  EXPECT_EQ(
      scratch::openInto("playing.m4a", Disposition::patch, handle, scratch::patching(planned)),
      ERROR_SHARING_VIOLATION);
  EXPECT_GE(GetTickCount64() - start, 1900u);
  CloseHandle(player);
  ASSERT_EQ(
      scratch::openInto("playing.m4a", Disposition::patch, handle, scratch::patching(planned)), 0u);
  EXPECT_TRUE(handle.isOpen());
  EXPECT_EQ(scratch::codeOf(handle.close()), 0u);
}

// A copy is written to a temporary file whose name starts with '.', hidden as such a name is
// on POSIX, and its last steps before the rename (the permission bits and times set again,
// the flush) leave it hidden: only the rename to the song's name shows it, the read-only
// attribute kept. A name that starts with '.' stays hidden.
TEST_F(LibraryLayer, ATemporaryFileIsHiddenUntilItsRename) {
  const auto attributes = [&](const wchar_t* name) { return GetFileAttributesW(at(name).c_str()); };
  const struct {
    std::uint32_t mode;
    const char* name;
    const wchar_t* wide;
    DWORD shown;
  } cases[] = {
      {0644, "song.m4a", L"song.m4a", 0},
      {0444, "read-only.m4a", L"read-only.m4a", FILE_ATTRIBUTE_READONLY},
      {0644, ".dotted.m4a", L".dotted.m4a", FILE_ATTRIBUTE_HIDDEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string temporary = std::string(".") + c.name + ".varnok-tmp-1-1";
    const std::wstring wideTemporary = L"." + std::wstring(c.wide) + L".varnok-tmp-1-1";
    File file;
    ASSERT_EQ(scratch::openInto(temporary.c_str(), Disposition::createNew, file,
                                scratch::creating(c.mode)),
              0u);
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(scratch::codeOf(writeAll(file, bytes, sizeof bytes)), 0u);
    FileStatus status;
    EXPECT_EQ(scratch::statusInto(file, status), 0u);
    EXPECT_EQ(scratch::codeOf(setMode(file, status.mode)), 0u);
    EXPECT_EQ(scratch::codeOf(setTimes(file, status.accessed, status.modified)), 0u);
    EXPECT_EQ(scratch::codeOf(flush(file, Flush::all)), 0u);
    EXPECT_EQ(scratch::codeOf(file.close()), 0u);
    EXPECT_NE(attributes(wideTemporary.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u) << "before the rename";
    ASSERT_EQ(scratch::codeOf(renameNoReplace(temporary.c_str(), c.name)), 0u);
    EXPECT_EQ(attributes(c.wide) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), c.shown);
  }
}

// Access denied is a permission that no wait changes (an ACL, Controlled Folder Access, a
// folder the user may not write): it is tried once more after a moment, never for seconds.
// A deletion of a folder is one such denial; a run as a user who may not read the files is in
// library_denied_test.sh.
TEST_F(LibraryLayer, AccessDeniedIsTriedOnceMoreNotWaitedFor) {
  ASSERT_TRUE(CreateDirectoryW(at(L"folder.m4a").c_str(), nullptr));
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(scratch::codeOf(removeFile("folder.m4a")), ERROR_ACCESS_DENIED);
  const ULONGLONG waited = GetTickCount64() - start;
  EXPECT_GE(waited, 40u) << "tried once more";
  EXPECT_LT(waited, 1000u) << "not waited for as a file held is";
  EXPECT_NE(GetFileAttributesW(at(L"folder.m4a").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A range that another program has locked (LockFileEx) refuses a read or write of it with a
// lock violation, never the open: the read and the write wait for it as for a file held, and
// fail with it after about two seconds.
TEST_F(LibraryLayer, ALockedRangeIsWaitedForByReadsAndWrites) {
  scratch::writeFile(at(L"locked.m4a"), scratch::Bytes(64, 7));
  const HANDLE locker = CreateFileW(at(L"locked.m4a").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  const auto lock = [&] {
    OVERLAPPED range{};
    return LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 64, 0,
                      &range) != 0;
  };
  const auto unlock = [&] {
    OVERLAPPED range{};
    UnlockFileEx(locker, 0, 64, 0, &range);
  };
  File reading;
  File patching;
  FileStatus planned;
  ASSERT_TRUE(lock());
  ULONGLONG start = GetTickCount64();
  ASSERT_EQ(scratch::openInto("locked.m4a", Disposition::read, reading), 0u);
  ASSERT_EQ(scratch::statusInto(reading, planned), 0u);
  ASSERT_EQ(
      scratch::openInto("locked.m4a", Disposition::patch, patching, scratch::patching(planned)),
      0u);
  ASSERT_TRUE(patching.isOpen());
  EXPECT_LT(GetTickCount64() - start, 500u) << "a lock does not refuse an open";
  std::uint8_t bytes[16] = {};
  std::uint32_t done = 0;
  const std::uint8_t zeros[16] = {};
  const struct {
    const char* name;
    std::function<std::uint32_t()> call;
  } calls[] = {
      {"read", [&] { return scratch::readInto(reading, 8, bytes, sizeof bytes, done); }},
      {"write", [&] { return scratch::codeOf(writeAll(patching, zeros, sizeof zeros, 8)); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Locked for 0.3 s: waited for.
    std::thread letGo([&] {
      Sleep(300);
      unlock();
    });
    start = GetTickCount64();
    const std::uint32_t code = c.call();
    const ULONGLONG waited = GetTickCount64() - start;
    letGo.join();
    if (code == 0 && waited < 200) {
      unlock();
      GTEST_SKIP() << "this system keeps no byte-range lock from a read or write";
    }
    EXPECT_EQ(code, 0u);
    EXPECT_GE(waited, 250u);
    // Locked for long: a lock violation within a few seconds.
    ASSERT_TRUE(lock());
    start = GetTickCount64();
    EXPECT_EQ(c.call(), ERROR_LOCK_VIOLATION);
    EXPECT_GE(GetTickCount64() - start, 1900u);
    EXPECT_LT(GetTickCount64() - start, 6000u);
  }
  unlock();
  EXPECT_EQ(std::string(bytes, bytes + 16), std::string(16, '\x07'));
  EXPECT_EQ(scratch::codeOf(reading.close()), 0u);
  EXPECT_EQ(scratch::codeOf(patching.close()), 0u);
  CloseHandle(locker);
  scratch::Bytes expected(64, 7);
  std::fill(expected.begin() + 8, expected.begin() + 24, std::uint8_t{0});
  EXPECT_EQ(scratch::readFile(at(L"locked.m4a")), expected) << "the write waited for went in";
}

// After Ctrl+C a step of the work no longer waits for a holder, but the clean-up does: the
// removal of a temporary file that a virus scanner holds for a moment, and of a folder that
// Explorer has open. In a process of its own, as Ctrl+C holds for the whole process.
TEST_F(LibraryLayer, AfterCtrlCTheCleanUpStillWaitsForAHolder) {
  EXPECT_EXIT(
      {
        noteInterruptRequested();
        scratch::writeFile(at(L".song.m4a.varnok-tmp-1-1"), {1});
        CreateDirectoryW(at(L"Album").c_str(), nullptr);
        const HANDLE file = CreateFileW(at(L".song.m4a.varnok-tmp-1-1").c_str(), GENERIC_READ, 0,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        const HANDLE folder =
            CreateFileW(at(L"Album").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE || folder == INVALID_HANDLE_VALUE) std::_Exit(10);
        std::thread letGo([&] {
          Sleep(400);
          CloseHandle(file);
          CloseHandle(folder);
        });
        ULONGLONG start = GetTickCount64();
        File handle;
        const bool openStopped =
            scratch::openInto(".song.m4a.varnok-tmp-1-1", Disposition::read, handle) != 0 &&
            GetTickCount64() - start < 300;
        start = GetTickCount64();
        const bool removed = !removeFile(".song.m4a.varnok-tmp-1-1") &&
                             !removeEmptyFolder("Album") && GetTickCount64() - start >= 250;
        letGo.join();
        const bool gone = GetFileAttributesW(at(L".song.m4a.varnok-tmp-1-1").c_str()) ==
                              INVALID_FILE_ATTRIBUTES &&
                          GetFileAttributesW(at(L"Album").c_str()) == INVALID_FILE_ATTRIBUTES;
        std::_Exit(!openStopped ? 1 : !removed ? 2 : !gone ? 3 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// A file whose data is elsewhere is not opened, so no run fetches it. A cloud provider's
// placeholder cannot be made here; the offline attribute stands for it where the file system
// keeps it (Wine's does not), on the file and through a link to it.
TEST_F(LibraryLayer, AFileNotOnThisComputerIsNotOpened) {
  scratch::writeFile(at(L"away.m4a"), {1});
  SetFileAttributesW(at(L"away.m4a").c_str(), FILE_ATTRIBUTE_OFFLINE);
  if ((GetFileAttributesW(at(L"away.m4a").c_str()) & FILE_ATTRIBUTE_OFFLINE) == 0) {
    GTEST_SKIP() << "this file system keeps no offline attribute";
  }
  File handle;
  EXPECT_TRUE(isNotDownloaded(Error(scratch::openInto("away.m4a", Disposition::read, handle))));
  EXPECT_FALSE(handle.isOpen());
  // A symbolic link to it: the target's attributes tell, not the link's own.
  if (CreateSymbolicLinkW(at(L"link.m4a").c_str(), at(L"away.m4a").c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    EXPECT_TRUE(isNotDownloaded(Error(scratch::openInto("link.m4a", Disposition::read, handle))));
    EXPECT_FALSE(handle.isOpen());
  }
  SetFileAttributesW(at(L"away.m4a").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(scratch::openInto("away.m4a", Disposition::read, handle), 0u);
  EXPECT_EQ(scratch::codeOf(handle.close()), 0u);
}

}  // namespace
}  // namespace varnok::platform
