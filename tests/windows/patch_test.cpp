// The Windows layer's calls for changing a file in place and for a rename that replaces
// nothing, on real files (under Wine in CI): a read-only, hidden file is patched, read-only
// again while the patch writes, and keeps its attributes, its creation time and its file ID; a
// file another program writes is not opened, nor another file under the planned name; an
// existing name is never replaced.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "tests/windows/scratch.h"

namespace varnok::platform {
namespace {

using scratch::Bytes;

class WindowsPatch : public scratch::CurrentFolder {};

BY_HANDLE_FILE_INFORMATION infoOf(const wchar_t* path) {
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return info;
}

std::uint64_t ticksOf(const FILETIME& t) {
  return std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime;
}

TEST_F(WindowsPatch, AReadOnlyHiddenFileIsPatchedAndKeepsWhatItIs) {
  scratch::writeFile(L"song.m4a", Bytes(64, 'a'));
  // A creation time of 2001, long before the patch.
  FILETIME created;
  created.dwHighDateTime = 0x01C0A000;
  created.dwLowDateTime = 0x12345670;
  {
    const HANDLE file =
        CreateFileW(L"song.m4a", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(file, &created, nullptr, nullptr));
    CloseHandle(file);
  }
  ASSERT_TRUE(SetFileAttributesW(L"song.m4a", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  const BY_HANDLE_FILE_INFORMATION before = infoOf(L"song.m4a");

  FileStatus planned;
  ASSERT_EQ(scratch::codeOf(pathStatus("song.m4a", planned)), 0u);
  File file;
  // (Wine running as root opens a read-only file for writing at once; Windows only once its
  // attribute is cleared, through a handle for its attributes, and sets it again as soon as
  // the writing handle is open. Either way the file is read-only while the patch writes.)
  ASSERT_EQ(scratch::openInto("song.m4a", Disposition::patch, file, scratch::patching(planned)),
            0u);
  ASSERT_TRUE(file.isOpen());
  EXPECT_NE(GetFileAttributesW(L"song.m4a") & FILE_ATTRIBUTE_READONLY, 0u)
      << "read-only again before the first write";
  const std::uint8_t free[4] = {'f', 'r', 'e', 'e'};
  EXPECT_EQ(scratch::codeOf(writeAll(file, free, 4, 4)), 0u);
  EXPECT_EQ(scratch::codeOf(writeAll(file, free, 4, 60)), 0u);
  EXPECT_EQ(scratch::codeOf(flush(file, Flush::data)), 0u);
  EXPECT_EQ(scratch::codeOf(restoreMode(file, 0444)), 0u);
  EXPECT_EQ(scratch::codeOf(file.close()), 0u);

  Bytes expected(64, 'a');
  for (const std::size_t at : {std::size_t{4}, std::size_t{60}}) {
    std::copy_n(free, 4, expected.begin() + static_cast<std::ptrdiff_t>(at));
  }
  EXPECT_EQ(scratch::readFile(L"song.m4a"), expected);
  const BY_HANDLE_FILE_INFORMATION after = infoOf(L"song.m4a");
  EXPECT_EQ(after.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // Wine keeps no creation time of its own (it shows the Unix file's status change time,
  // which every write moves); where the time set above stuck, the patch keeps it.
  if (ticksOf(before.ftCreationTime) == ticksOf(created)) {
    EXPECT_EQ(ticksOf(after.ftCreationTime), ticksOf(created));
  }
  EXPECT_EQ(after.nFileIndexHigh, before.nFileIndexHigh);
  EXPECT_EQ(after.nFileIndexLow, before.nFileIndexLow);
  EXPECT_EQ(after.nFileSizeLow, 64u);
}

TEST_F(WindowsPatch, AFileSomeoneWritesIsNotOpened) {
  scratch::writeFile(L"busy.m4a", Bytes(16, 'b'));
  const HANDLE writer = CreateFileW(L"busy.m4a", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  FileStatus planned;
  ASSERT_EQ(scratch::codeOf(pathStatus("busy.m4a", planned)), 0u);
  File file;
  EXPECT_EQ(scratch::openInto("busy.m4a", Disposition::patch, file, scratch::patching(planned)),
            ERROR_SHARING_VIOLATION);
  CloseHandle(writer);
  // A reader alone (this run's own reading handle) does not keep it out.
  File reader;
  ASSERT_EQ(scratch::openInto("busy.m4a", Disposition::read, reader), 0u);
  ASSERT_EQ(scratch::openInto("busy.m4a", Disposition::patch, file, scratch::patching(planned)),
            0u);
  EXPECT_TRUE(file.isOpen());
  // While the patch has it, another patch (another run's) is kept out like any writer.
  File second;
  EXPECT_EQ(scratch::openInto("busy.m4a", Disposition::patch, second, scratch::patching(planned)),
            ERROR_SHARING_VIOLATION);
  bool held = true;
  EXPECT_EQ((scratch::lockInto(file, held)), 0u);
  EXPECT_FALSE(held);
  EXPECT_EQ(scratch::codeOf(file.close()), 0u);
  EXPECT_EQ(scratch::codeOf(reader.close()), 0u);
}

TEST_F(WindowsPatch, AnotherFileUnderTheNameIsNotOpened) {
  scratch::writeFile(L"planned.m4a", Bytes(16, 'p'));
  scratch::writeFile(L"other.m4a", Bytes(16, 'o'));
  FileStatus planned;
  ASSERT_EQ(scratch::codeOf(pathStatus("planned.m4a", planned)), 0u);
  ASSERT_TRUE(SetFileAttributesW(L"other.m4a", FILE_ATTRIBUTE_READONLY));
  File file;
  EXPECT_EQ(scratch::openInto("other.m4a", Disposition::patch, file, scratch::patching(planned)),
            0u);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(GetFileAttributesW(L"other.m4a") & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
      << "its attribute untouched";
  EXPECT_EQ(scratch::readFile(L"other.m4a"), Bytes(16, 'o'));
  SetFileAttributesW(L"other.m4a", FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsPatch, TheRenameNeverReplaces) {
  scratch::writeFile(L".copy.tmp", Bytes(8, 'n'));
  scratch::writeFile(L"taken.m4a", Bytes(8, 'o'));
  EXPECT_TRUE(isExists(renameNoReplace(".copy.tmp", "taken.m4a")));
  EXPECT_EQ(scratch::readFile(L"taken.m4a"), Bytes(8, 'o'));
  EXPECT_EQ(scratch::codeOf(renameNoReplace(".copy.tmp", "free.m4a")), 0u);
  EXPECT_EQ(scratch::readFile(L"free.m4a"), Bytes(8, 'n'));
  EXPECT_EQ(GetFileAttributesW(L".copy.tmp"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace varnok::platform
