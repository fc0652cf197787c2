// The real Windows layer on real files (under Wine in CI): the share modes that keep a run's
// input from being its output, CREATE_NEW and CREATE_ALWAYS, the refusals with the system's
// texts, sizes past 4 GiB, long paths and names outside the ANSI code page. (What every layer
// does, the whole-file read and the thread starter among it, is in conformance_test.cpp.)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/text.h"
#include "tests/windows/scratch.h"

namespace varnok::platform {
namespace {

using scratch::Bytes;
using scratch::codeOf;

// The layer's text for `error` as the tool prints it, with one line break (textOf's form).
std::string lineOf(Error error) {
  char text[256];
  errorText(error, text, sizeof text);
  return std::string(text) + "\n";
}
std::string lineOf(std::uint32_t code) { return lineOf(Error(code)); }

// The input opened, or a File that holds none.
File openedInput(const char* path) {
  File input;
  static_cast<void>(scratch::openInto(path, Disposition::read, input, scratch::held()));
  return input;
}

// The bytes moved by a whole write or read: all of them, or none.
std::uint32_t written(const File& file, const std::uint8_t* data, std::uint32_t count) {
  return writeAll(file, data, count) ? 0 : count;
}
std::uint32_t readAll(const File& file, std::uint8_t* buffer, std::uint32_t count) {
  return readWhole(file, buffer, count, Helper::ifProcessors) ? 0 : count;
}

// The size that the one-file forms take of an input, into `size`, with the code.
std::uint32_t sizeOf(const File& file, std::uint64_t& size) {
  const Expected<FileStatus> status = fileStatus(file);
  if (!status.ok()) return scratch::codeOf(status);
  if (status->kind != EntryKind::file) return notRegularFile().code();
  size = status->size;
  return NO_ERROR;
}

using scratch::readFile;
using scratch::sizeOnDisk;
using scratch::textOf;
using scratch::writeFile;

// The scratch folder is the current folder while a test runs, so names can be relative.
class WindowsLayer : public scratch::CurrentFolder {};

const Bytes kInput = {'f', 't', 'y', 'p', 'M', '4', 'A', ' '};

// Naming the input as the output, by any name, never empties it: the input is held with no
// sharing, so replacing it is a sharing violation, and so is a second run's open of it.
TEST_F(WindowsLayer, TheHeldInputCannotBeReplacedByAnyName) {
  writeFile(L"in.m4a", kInput);
  ASSERT_TRUE(CreateDirectoryW(L"sub", nullptr));
  ASSERT_TRUE(CreateHardLinkW(L"hard.m4a", L"in.m4a", nullptr));
  File input = openedInput("in.m4a");
  ASSERT_TRUE(input.isOpen());
  const std::string sharing = textOf(ERROR_SHARING_VIOLATION);
  for (const char* name :
       {"in.m4a", "IN.M4A", "In.m4A", "hard.m4a", ".\\in.m4a", "./in.m4a", "sub\\..\\in.m4a"}) {
    SCOPED_TRACE(name);
    File output;
    EXPECT_TRUE(
        isExists(Error(scratch::openInto(name, Disposition::createNew, output, scratch::held()))));
    EXPECT_FALSE(output.isOpen());
    const std::uint32_t replaced =
        scratch::openInto(name, Disposition::replace, output, scratch::held());
    EXPECT_FALSE(output.isOpen());
    EXPECT_EQ(lineOf(replaced), sharing);
    File second;
    EXPECT_EQ(lineOf(scratch::openInto(name, Disposition::read, second, scratch::held())), sharing)
        << "a second run is refused too";
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(sizeOnDisk(L"in.m4a"), kInput.size()) << "not emptied";
  }
  static_cast<void>(input.close());
  EXPECT_EQ(readFile(L"in.m4a"), kInput);
  File output;
  EXPECT_EQ(scratch::openInto("IN.M4A", Disposition::replace, output, scratch::held()), NO_ERROR)
      << "free once closed";
  static_cast<void>(output.close());
  EXPECT_EQ(readFile(L"in.m4a"), Bytes{});
}

TEST_F(WindowsLayer, CreateNewThenCreateAlwaysAfterConsent) {
  File output;
  ASSERT_EQ(scratch::openInto("out.m4a", Disposition::createNew, output, scratch::held()),
            NO_ERROR);
  EXPECT_EQ(written(output, kInput.data(), 8), 8u);
  static_cast<void>(output.close());
  EXPECT_EQ(readFile(L"out.m4a"), kInput);

  const std::uint32_t exists =
      scratch::openInto("out.m4a", Disposition::createNew, output, scratch::held());
  EXPECT_TRUE(isExists(Error(exists)));
  EXPECT_EQ(lineOf(exists), textOf(ERROR_FILE_EXISTS));
  EXPECT_EQ(readFile(L"out.m4a"), kInput) << "an existing file is left alone";

  ASSERT_EQ(scratch::openInto("out.m4a", Disposition::replace, output, scratch::held()), NO_ERROR);
  EXPECT_EQ(readFile(L"out.m4a"), Bytes{}) << "emptied as it is opened";
  EXPECT_EQ(written(output, kInput.data(), 4), 4u);
  static_cast<void>(output.close());
  EXPECT_EQ(readFile(L"out.m4a"), Bytes(kInput.begin(), kInput.begin() + 4));
}

struct RefusalCase {
  const char* name;
  const char* path;
  bool replace;    // for the output cases
  bool inputCase;  // openInput rather than createOutput
  DWORD code;      // the error given
};

TEST_F(WindowsLayer, RefusalsGiveTheSystemsText) {
  ASSERT_TRUE(CreateDirectoryW(L"folder.m4a", nullptr));
  const RefusalCase cases[] = {
      {"missing input", "missing.m4a", false, true, ERROR_FILE_NOT_FOUND},
      {"input in a missing folder", "no\\such\\in.m4a", false, true, ERROR_PATH_NOT_FOUND},
      {"input that is a folder", "folder.m4a", false, true, ERROR_ACCESS_DENIED},
      {"input name that is no WTF-8", "bad\xFF.m4a", false, true, ERROR_NO_UNICODE_TRANSLATION},
      {"output in a missing folder", "no\\such\\out.m4a", false, false, ERROR_PATH_NOT_FOUND},
      {"output over a folder", "folder.m4a", true, false, ERROR_ACCESS_DENIED},
      {"output with a name Windows refuses", "a<b>.m4a", false, false, ERROR_INVALID_NAME},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    File handle;
    const std::uint32_t failed =
        c.inputCase
            ? scratch::openInto(c.path, Disposition::read, handle, scratch::held())
            : scratch::openInto(c.path, c.replace ? Disposition::replace : Disposition::createNew,
                                handle, scratch::held());
    EXPECT_EQ(failed, c.code);
    EXPECT_FALSE(handle.isOpen());
    EXPECT_EQ(lineOf(failed), textOf(c.code));
  }
}

TEST_F(WindowsLayer, AReadOnlyFileIsAnInputButNoOutput) {
  writeFile(L"locked.m4a", kInput);
  ASSERT_TRUE(SetFileAttributesW(L"locked.m4a", FILE_ATTRIBUTE_READONLY));
  File input = openedInput("locked.m4a");
  EXPECT_TRUE(input.isOpen());
  static_cast<void>(input.close());
  // Wine run by root maps the attribute to Unix permissions, which root does not meet.
  const HANDLE probe = CreateFileW(L"locked.m4a", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    GTEST_SKIP() << "this file system lets this user write a read-only file";
  }
  File output;
  EXPECT_EQ(lineOf(scratch::openInto("locked.m4a", Disposition::replace, output, scratch::held())),
            textOf(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(output.isOpen());
  EXPECT_EQ(readFile(L"locked.m4a"), kInput);
}

TEST_F(WindowsLayer, ADeviceHasNoSize) {
  File device = openedInput("NUL");
  ASSERT_TRUE(device.isOpen());
  std::uint64_t size = 0;
  EXPECT_EQ(lineOf(sizeOf(device, size)), textOf(ERROR_INVALID_FUNCTION));
  static_cast<void>(device.close());
}

// Sparse files at and past 4 GiB: the size is the whole 64-bit length, never its low 32 bits
// (4 GiB + 256 bytes read as 32 bits would pass for a 256-byte file).
TEST_F(WindowsLayer, SizesPastFourGiBAreWhole) {
  for (const std::uint64_t length : {std::uint64_t{256}, std::uint64_t{0xFFFFFFFF},
                                     std::uint64_t{0x100000000}, std::uint64_t{0x100000100}}) {
    SCOPED_TRACE(length);
    scratch::writeSparse(L"big.m4a", {}, length);
    File input = openedInput("big.m4a");
    ASSERT_TRUE(input.isOpen());
    std::uint64_t size = 0;
    EXPECT_EQ(sizeOf(input, size), NO_ERROR);
    EXPECT_EQ(size, length);
    static_cast<void>(input.close());
    DeleteFileW(L"big.m4a");
  }
}

// A path past the 260-character limit, relative and absolute, with a folder step back inside.
TEST_F(WindowsLayer, LongPathsOpenAndCreate) {
  std::wstring relative;
  std::wstring verbatim = L"\\\\?\\" + folder_;
  for (int i = 0; i < 6; ++i) {
    const std::wstring step = L"folder-" + std::to_wstring(i) + L"-" + std::wstring(50, L'x');
    relative += (relative.empty() ? L"" : L"\\") + step;
    verbatim += L"\\" + step;
    ASSERT_TRUE(CreateDirectoryW(verbatim.c_str(), nullptr));
  }
  ASSERT_GT(folder_.size() + relative.size(), 300u);
  const std::string name = text::toWtf8(relative) + "\\..\\" + "out.m4a";
  File output;
  const std::uint32_t created =
      scratch::openInto(name.c_str(), Disposition::createNew, output, scratch::held());
  ASSERT_EQ(created, NO_ERROR) << lineOf(created);
  EXPECT_EQ(written(output, kInput.data(), 8), 8u);
  static_cast<void>(output.close());
  const std::wstring parent = verbatim.substr(0, verbatim.rfind(L'\\'));
  EXPECT_EQ(readFile(parent + L"\\out.m4a"), kInput) << "the step back was taken";

  const std::string absolute = text::toWtf8(folder_ + L"\\" + relative) + "/../out.m4a";
  File input;
  const std::uint32_t opened =
      scratch::openInto(absolute.c_str(), Disposition::read, input, scratch::held());
  ASSERT_EQ(opened, NO_ERROR) << lineOf(opened);
  std::uint8_t bytes[8];
  EXPECT_EQ(readAll(input, bytes, 8), 8u);
  EXPECT_EQ(Bytes(bytes, bytes + 8), kInput);
  static_cast<void>(input.close());
}

// Names outside any ANSI code page open and are created under exactly the name given.
TEST_F(WindowsLayer, NamesBeyondTheAnsiCodePage) {
  const struct {
    const char* utf8;
    std::wstring wide;
  } names[] = {
      {"\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.m4a", L"\u041F\u0435\u0441\u043D\u044F.m4a"},
      {"\xE9\x9F\xB3\xE6\xA5\xBD.m4a", L"\u97F3\u697D.m4a"},
      {"\xF0\x9F\x8E\xB5 caf\xC3\xA9.m4a", L"\xD83C\xDFB5 caf\u00E9.m4a"},
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name.utf8);
    File output;
    const std::uint32_t created =
        scratch::openInto(name.utf8, Disposition::createNew, output, scratch::held());
    ASSERT_EQ(created, NO_ERROR) << lineOf(created);
    EXPECT_EQ(written(output, kInput.data(), 8), 8u);
    static_cast<void>(output.close());
    EXPECT_EQ(readFile(name.wide), kInput) << "created under its own wide name";
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(name.wide.c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(found.cFileName), name.wide);
    FindClose(search);
    File input = openedInput(name.utf8);
    ASSERT_TRUE(input.isOpen());
    std::uint64_t size = 0;
    EXPECT_EQ(sizeOf(input, size), NO_ERROR);
    EXPECT_EQ(size, 8u);
    static_cast<void>(input.close());
  }
}

// Lines written to a redirected standard output by several threads at once come out whole,
// each once, in each thread's order, with "\r\n" line breaks. This program runs itself with
// its standard output in a file, where the layer finds it at its first use.
constexpr int kWriters = 4;
constexpr int kLinesEach = 20000;

TEST_F(WindowsLayer, RedirectedStandardOutputFromSeveralThreads) {
  if (GetEnvironmentVariableW(L"VARNOK_WRITE_LINES", nullptr, 0) > 0) {
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([i] {
        for (int n = 0; n < kLinesEach; ++n) {
          const std::string line =
              "thread " + std::to_string(i) + " line " + std::to_string(n) + " \xD0\x96\n";
          writeStdout(line.data(), line.size());
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    flushStdout();
    ExitProcess(0);  // nothing of GoogleTest's own after the lines
  }
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE file = CreateFileW(L"lines.txt", GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::wstring command =
      std::wstring(L"\"") + self +
      L"\" --gtest_filter=WindowsLayer.RedirectedStandardOutputFromSeveralThreads";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = file;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  SetEnvironmentVariableW(L"VARNOK_WRITE_LINES", L"1");
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                      DETACHED_PROCESS, nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableW(L"VARNOK_WRITE_LINES", nullptr);
  CloseHandle(file);
  ASSERT_TRUE(started);
  WaitForSingleObject(child.hProcess, 60000);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);

  const std::string text = [] {
    const Bytes bytes = readFile(L"lines.txt");
    return std::string(bytes.begin(), bytes.end());
  }();
  std::vector<int> next(kWriters, 0);
  std::size_t at = 0;
  int lines = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a line cut short at the end";
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line.rfind("thread ", 0) != 0) continue;  // GoogleTest's own lines before the test
    int i = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &i, &n), 2) << line;
    ASSERT_TRUE(i >= 0 && i < kWriters) << line;
    ASSERT_EQ(n, next[static_cast<std::size_t>(i)]) << "each thread's lines in order, each once";
    ASSERT_EQ(line.substr(line.size() - 3), " \xD0\x96") << line;
    ++next[static_cast<std::size_t>(i)];
    ++lines;
  }
  EXPECT_EQ(lines, kWriters * kLinesEach);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_EQ(text.find("\r\r"), std::string::npos);
}

}  // namespace
}  // namespace varnok::platform
