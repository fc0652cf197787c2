// The library run's calls of the Windows layer on real files: paths made absolute once with
// the names of a listing appended as they stand, patterns, roots, and file identity.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "library/paths.h"
#include "platform/platform.h"
#include "platform/windows/text.h"
#include "tests/windows/scratch.h"

namespace varnok::platform {
namespace {

std::string utf8(const std::wstring& wide) { return text::toWtf8(wide); }

std::string full(const std::string& path) {
  std::string buffer(kPathCapacity, '\0');
  EXPECT_EQ(fullPath(path.c_str(), buffer.data(), buffer.size()), 0u) << path;
  return buffer.c_str();
}

std::string readAll(const std::string& path) {
  FileHandle handle;
  if (openForReading(path.c_str(), handle) != 0) return "(cannot open)";
  char bytes[64];
  std::uint32_t done = 0;
  const ErrorCode code =
      readAt(handle, 0, reinterpret_cast<std::uint8_t*>(bytes), sizeof bytes, done);
  EXPECT_EQ(closeHandle(handle), 0u);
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
  EXPECT_EQ(joinPath("\\\\?\\C:\\Music", "R.E.M."), "\\\\?\\C:\\Music/R.E.M.");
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
  ASSERT_EQ(listFolder(folder.c_str(), collectName, &listed), 0u);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const std::wstring& name : names) expected.push_back(utf8(name));
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(listed, expected);
  for (const std::string& name : listed) {
    SCOPED_TRACE(name);
    const std::string path = joinPath(folder, name);
    FileStatus status;
    ASSERT_EQ(pathStatus(path.c_str(), status), 0u);
    EXPECT_EQ(status.kind, EntryKind::file);
    EXPECT_EQ(readAll(path), name);
  }
  // Made by the same names: a folder "Harry Jr." and a file in it.
  const std::string made = joinPath(folder, "Harry Jr.");
  ASSERT_EQ(makeFolder(made.c_str()), 0u);
  FileHandle handle;
  ASSERT_EQ(createNewFile(joinPath(made, "song.m4a").c_str(), 0644, handle), 0u);
  EXPECT_EQ(closeHandle(handle), 0u);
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
    EXPECT_EQ(expandPath(c.pattern, collectPair, &found), 0u);
    EXPECT_EQ(found, c.found);
  }
  // From the current folder, shown as typed: "*.m4a" of cmd.exe.
  ASSERT_TRUE(SetCurrentDirectoryW(at(L"lib").c_str()));
  std::vector<std::pair<std::string, std::string>> here;
  EXPECT_EQ(expandPath("?.m4a", collectPair, &here), 0u);
  here.pop_back();  // the accented name, seen above
  EXPECT_EQ(here, (std::vector<std::pair<std::string, std::string>>{{"A.m4a", lib + "\\A.m4a"},
                                                                    {"b.m4a", lib + "\\b.m4a"}}));
  ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));

  std::vector<std::pair<std::string, std::string>> none;
  EXPECT_EQ(expandPath("lib\\*.flac", collectPair, &none),
            static_cast<ErrorCode>(ERROR_FILE_NOT_FOUND));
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
  EXPECT_EQ(listFolder(drive.c_str(), collectName, &listed), 0u);
  EXPECT_EQ(listed, std::vector<std::string>{"Music"})
      << "the drive's current folder, not its root";
}

TEST_F(LibraryLayer, IdentityTellsOneFileFromAnother) {
  scratch::writeFile(at(L"a.m4a"), {1});
  scratch::writeFile(at(L"b.m4a"), {1});
  ASSERT_TRUE(CreateHardLinkW(at(L"a-again.m4a").c_str(), at(L"a.m4a").c_str(), nullptr));
  FileStatus a, again, b;
  ASSERT_EQ(pathStatus("a.m4a", a), 0u);
  ASSERT_EQ(pathStatus("a-again.m4a", again), 0u);
  ASSERT_EQ(pathStatus("b.m4a", b), 0u);
  EXPECT_TRUE(a.inode != 0 || a.inodeHigh != 0);
  EXPECT_TRUE(isSameFile(a, again));
  EXPECT_FALSE(isSameFile(a, b));
  EXPECT_EQ(a.links, 2u);
  FileHandle handle;
  ASSERT_EQ(openForReading("a.m4a", handle), 0u);
  FileStatus held;
  EXPECT_EQ(handleStatus(handle, held), 0u);
  EXPECT_EQ(closeHandle(handle), 0u);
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
  FileHandle handle;
  FileStatus planned;
  bool same = false;
  const struct {
    const char* name;
    std::function<ErrorCode()> call;
  } calls[] = {
      {"open for reading", [&] { return openForReading("held.m4a", handle); }},
      {"remove", [&] { return removeFile("held.m4a"); }},
      {"open for patching", [&] { return openForPatch("held.m4a", planned, handle, same); }},
      {"rename without replacing", [&] { return renameNoReplace("held.m4a", "moved.m4a"); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const ULONGLONG start = GetTickCount64();
    // A replacement of an open file is refused as a sharing violation or as access denied.
    const ErrorCode code = c.call();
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
  EXPECT_TRUE(isNotFound(openForReading("missing.m4a", handle)));
  EXPECT_LT(GetTickCount64() - start, 500u);
}

TEST(LibraryErrors, TheSystemsTextOrTheNumber) {
  char text[256];
  errorText(ERROR_FILE_NOT_FOUND, text, sizeof text);
  EXPECT_EQ(std::string(text) + "\n", scratch::textOf(ERROR_FILE_NOT_FOUND));
  errorText(0x2000FFFF, text, sizeof text);  // a customer code that no table holds
  EXPECT_STREQ(text, "System error 536936447");
}

// A player that reads the file lets others read it, not write it: the run reads it at once,
// and waits for it before patching.
TEST_F(LibraryLayer, AFileBeingReadIsReadAtOnceAndWaitedForToPatch) {
  scratch::writeFile(at(L"playing.m4a"), {1, 2, 3});
  const HANDLE player = CreateFileW(at(L"playing.m4a").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(player, INVALID_HANDLE_VALUE);
  FileHandle handle;
  ULONGLONG start = GetTickCount64();
  ASSERT_EQ(openForReading("playing.m4a", handle), 0u);
  EXPECT_LT(GetTickCount64() - start, 500u);
  EXPECT_EQ(closeHandle(handle), 0u);
  FileStatus planned;
  ASSERT_EQ(pathStatus("playing.m4a", planned), 0u);
  bool same = false;
  start = GetTickCount64();
  EXPECT_EQ(openForPatch("playing.m4a", planned, handle, same),
            static_cast<ErrorCode>(ERROR_SHARING_VIOLATION));
  EXPECT_GE(GetTickCount64() - start, 1900u);
  CloseHandle(player);
  ASSERT_EQ(openForPatch("playing.m4a", planned, handle, same), 0u);
  EXPECT_TRUE(same);
  EXPECT_EQ(closeHandle(handle), 0u);
}

// A file whose data is elsewhere is not opened, so no run fetches it. A cloud provider's
// placeholder cannot be made here; the offline attribute stands for it where the file system
// keeps it (Wine's does not).
TEST_F(LibraryLayer, AFileNotOnThisComputerIsNotOpened) {
  scratch::writeFile(at(L"away.m4a"), {1});
  SetFileAttributesW(at(L"away.m4a").c_str(), FILE_ATTRIBUTE_OFFLINE);
  if ((GetFileAttributesW(at(L"away.m4a").c_str()) & FILE_ATTRIBUTE_OFFLINE) == 0) {
    GTEST_SKIP() << "this file system keeps no offline attribute";
  }
  FileHandle handle;
  EXPECT_TRUE(isNotDownloaded(openForReading("away.m4a", handle)));
  EXPECT_FALSE(isValid(handle));
  SetFileAttributesW(at(L"away.m4a").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(openForReading("away.m4a", handle), 0u);
  EXPECT_EQ(closeHandle(handle), 0u);
}

}  // namespace
}  // namespace varnok::platform
