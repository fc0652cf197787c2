// The real varnok.exe, run as a user runs it. Standard output and error go to pipes and are
// compared whole: the golden traces with "\r\n" line breaks, refusals with the system's texts.
// The prompt is answered on a real console: this program runs on one (under Wine, a
// pseudo-terminal), starts the tool on it and writes key events into the console's input
// with WriteConsoleInputW once the tool waits for a key.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/atom_builder.h"
#include "tests/support/golden.h"
#include "tests/windows/scratch.h"

namespace {

using scratch::Bytes;
using scratch::readFile;
using scratch::textOf;
using scratch::writeFile;

const std::string kBanner =
    "\nVARNOK v1.0 beta 1, build 20070701\n"
    "Removes Personally Identifiable Information from DRM-free M4A files.\n"
    "100% DMCA Compliant. See documentation.\n\n";
const std::string kHeading =
    "Recursion   Byte Pos\n"
    "{lvl:loop}   In/Out     Current atom name and info\n"
    "==========  ==========  ======================================================\n";
const std::string kInfoHead =
    "NOTE: No output file specified; nothing will be created or changed.\n";

// Each "\n" as "\r\n", as the tool writes a redirected stream.
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Bytes readFixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A program beside this one: ctest starts the tests in its folder.
std::wstring besideThis(const wchar_t* name) {
  wchar_t full[MAX_PATH];
  GetFullPathNameW(name, MAX_PATH, full, nullptr);
  return full;
}

const std::wstring& toolPath() {
  static const std::wstring path = besideThis(L"varnok.exe");
  return path;
}

// The tool as it is on a console window that is on the screen (tests/windows/CMakeLists.txt):
// Wine's consoles have none, on which varnok.exe reads no key.
const std::wstring& shownToolPath() {
  static const std::wstring path = besideThis(L"varnok_shown.exe");
  return path;
}

std::wstring wide(const std::string& utf8) {
  std::wstring text(utf8.size(), L'\0');
  text.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                          static_cast<int>(text.size()))));
  return text;
}

// One argument as the C run-time's parser reads it back.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(backslashes * 2, L'\\');
  return text + L"\"";
}

// A pipe end that this program reads to its end on a thread of its own.
struct Reader {
  HANDLE pipe = nullptr;
  std::mutex lock;
  std::string text;
  std::thread thread;

  void start(HANDLE readEnd) {
    pipe = readEnd;
    thread = std::thread([this] {
      char buffer[4096];
      DWORD n = 0;
      while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        const std::lock_guard<std::mutex> hold(lock);
        text.append(buffer, n);
      }
    });
  }
  std::string seen() {
    const std::lock_guard<std::mutex> hold(lock);
    return text;
  }
  std::string finish() {
    thread.join();
    CloseHandle(pipe);
    return text;
  }
};

// Polls `done` every 10 ms for up to 10 s.
template <typename Done>
bool waitUntil(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(10);
  }
  return true;
}

HANDLE consoleInput() {
  static const HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  return input;
}

DWORD consoleMode() {
  DWORD mode = 0;
  GetConsoleMode(consoleInput(), &mode);
  return mode;
}

// The tool's key read has begun: the console's input has Ctrl+C processing off.
bool keyReadBegun() {
  DWORD mode = 0;
  return GetConsoleMode(consoleInput(), &mode) && (mode & ENABLE_PROCESSED_INPUT) == 0;
}

bool haveConsole() {
  DWORD mode = 0;
  return GetConsoleMode(consoleInput(), &mode) != 0;
}

using Keys = std::vector<INPUT_RECORD>;

INPUT_RECORD keyEvent(wchar_t character, WORD key, bool down, DWORD state = 0) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = key;
  record.Event.KeyEvent.uChar.UnicodeChar = character;
  record.Event.KeyEvent.dwControlKeyState = state;
  return record;
}

// A key pressed and let go.
Keys press(wchar_t character, WORD key, DWORD state = 0) {
  return {keyEvent(character, key, true, state), keyEvent(character, key, false, state)};
}

struct Run {
  std::vector<std::string> args;
  const std::wstring* folder = nullptr;
  bool onConsole = false;              // on this program's console, or with none at all
  std::wstring stdinFrom = L"NUL";     // standard input
  std::wstring stdoutTo;               // standard output to this file, as a shell opens it
  std::optional<Keys> keysAhead;       // written before the tool starts
  std::optional<Keys> keys;            // written once it waits for a key
  std::optional<DWORD> controlEvent;   // raised instead of keys, once it waits
  std::function<void()> whileWaiting;  // done while it waits, before the keys
  bool shipped = false;  // on the console: varnok.exe itself, whose console Wine shows nowhere
};

struct Result {
  std::string out;
  std::string err;
  DWORD status = 0xFFFFFFFF;
  bool waited = false;  // it reached the key read
  DWORD modeWhileWaiting = 0;
  bool eventRefused = false;  // the control event could not be raised
};

Result run(const Run& r) {
  Result result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&errRead, &errWrite, &inherit, 0));
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE in = CreateFileW(r.stdinFrom.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(in, INVALID_HANDLE_VALUE);

  std::wstring command = quoted(r.onConsole && !r.shipped ? shownToolPath() : toolPath());
  for (const std::string& a : r.args) command += L" " + quoted(wide(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = outWrite;
  HANDLE outFile = INVALID_HANDLE_VALUE;
  if (!r.stdoutTo.empty()) {
    outFile = CreateFileW(r.stdoutTo.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(outFile, INVALID_HANDLE_VALUE);
    startup.hStdOutput = outFile;
  }
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  if (r.onConsole) FlushConsoleInputBuffer(consoleInput());
  DWORD written = 0;
  if (r.keysAhead) {
    WriteConsoleInputW(consoleInput(), r.keysAhead->data(), static_cast<DWORD>(r.keysAhead->size()),
                       &written);
  }
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                      r.onConsole ? 0 : DETACHED_PROCESS, nullptr,
                                      r.folder->c_str(), &startup, &process);
  EXPECT_TRUE(started) << GetLastError();
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (outFile != INVALID_HANDLE_VALUE) CloseHandle(outFile);
  CloseHandle(in);
  Reader out, err;
  out.start(outRead);
  err.start(errRead);
  if (started && (r.keys || r.controlEvent)) {
    // The prompt is on standard output before the key is read.
    result.waited = waitUntil([&] { return out.seen().find("(y/N):") != std::string::npos; }) &&
                    waitUntil(keyReadBegun);
    result.modeWhileWaiting = consoleMode();
    if (result.waited && r.whileWaiting) r.whileWaiting();
    if (result.waited && r.keys) {
      EXPECT_TRUE(WriteConsoleInputW(consoleInput(), r.keys->data(),
                                     static_cast<DWORD>(r.keys->size()), &written));
    }
    if (result.waited && r.controlEvent && !GenerateConsoleCtrlEvent(*r.controlEvent, 0)) {
      // Refused by this system: the run is ended with a key instead.
      result.eventRefused = true;
      const Keys no = press(L'n', 'N');
      EXPECT_TRUE(
          WriteConsoleInputW(consoleInput(), no.data(), static_cast<DWORD>(no.size()), &written))
          << GetLastError();
    }
  }
  if (started) {
    if (WaitForSingleObject(process.hProcess, 20000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the tool did not end";
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &result.status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  result.out = out.finish();
  result.err = err.finish();
  return result;
}

// The whole of standard output against a golden text: every line break "\r\n".
void expectGolden(const std::string& name, const std::string& out) {
  EXPECT_EQ(out, crlf(golden::read(name))) << "differs from " << name << " with \"\\r\\n\"";
}

Keys join(std::initializer_list<Keys> parts) {
  Keys keys;
  for (const Keys& part : parts) keys.insert(keys.end(), part.begin(), part.end());
  return keys;
}

class Tool : public scratch::Folder {
 protected:
  void SetUp() override {
    scratch::Folder::SetUp();
    writeFile(at(L"example.m4a"), build::exampleFile());
  }
  Result runDetached(std::vector<std::string> args) {
    return run({.args = std::move(args), .folder = &folder_});
  }
  Result runOnConsole(std::vector<std::string> args, Keys keys) {
    return run({.args = std::move(args), .folder = &folder_, .onConsole = true, .keys = keys});
  }
  void requireConsole() {
    if (!haveConsole()) GTEST_SKIP() << "needs a console: run under tests/windows/on_console.py";
  }
};

TEST_F(Tool, ExampleFileGoldenInBothModes) {
  const Result info = runDetached({"example.m4a"});
  EXPECT_EQ(info.status, 0u);
  EXPECT_EQ(info.err, "");
  expectGolden("example_info.txt", info.out);
  const Result output = runDetached({"example.m4a", "clean.m4a"});
  EXPECT_EQ(output.status, 0u);
  expectGolden("example_output.txt", output.out);
  EXPECT_EQ(readFile(at(L"clean.m4a")).size(), 225u);
  EXPECT_EQ(readFile(at(L"example.m4a")), build::exampleFile());
}

TEST_F(Tool, ShippedSampleGoldenInBothModes) {
  writeFile(at(L"sample.m4a"), readFixture("sample.m4a"));
  expectGolden("sample_info.txt", runDetached({"sample.m4a"}).out);
  expectGolden("sample_output.txt", runDetached({"sample.m4a", "clean.m4a"}).out);
  EXPECT_EQ(readFile(at(L"clean.m4a")).size(), 27211u);
}

TEST_F(Tool, UsageAndRefusals) {
  ASSERT_TRUE(CreateDirectoryW(at(L"folder.m4a").c_str(), nullptr));
  writeFile(at(L"protected.m4p"),
            build::join({build::ftyp("M4P "), build::atom("mdat", build::zeros(8))}));
  writeFile(at(L"song.mp3"), build::text(std::string("ID3\x03\0\0\0\0\0\0\xFF\xFB\x90\x64", 14)));
  const std::string usage =
      "Usage: VARNOK  <input.m4a>  [<output.m4a>]\n"
      "Will NOT overwrite input. Runs in \"info only\" mode if no output file specified.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, kBanner + usage},
      {{"a", "b", "c"}, kBanner + usage},
      {{"missing.m4a"},
       kBanner + "Error: Unable to open input file missing.m4a: " + textOf(ERROR_FILE_NOT_FOUND) +
           "\n"},
      {{"folder.m4a"},
       kBanner + "Error: Unable to open input file folder.m4a: " + textOf(ERROR_ACCESS_DENIED) +
           "\n"},
      {{"NUL"},
       kBanner + "Error: Unable to determine filesize of input file NUL: " +
           textOf(ERROR_INVALID_FUNCTION) + "\n"},
      {{"song.mp3"},
       kBanner + kInfoHead + "Info Mode: Will analyze 14 bytes now...\n\n" + kHeading +
           "Not a valid M4A file, aborting."},
      {{"protected.m4p", "out.m4a"},
       kBanner + "Will process 44 bytes now...\n\n" + kHeading +
           "File is DRM protected; such files are not supported.\n"},
      {{"example.m4a", "no\\such\\out.m4a"},
       kBanner + "\nUnable to create output file: " + textOf(ERROR_PATH_NOT_FOUND) +
           "exiting...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    const Result r = runDetached(c.args);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.out, crlf(c.out));
  }
  EXPECT_EQ(scratch::sizeOnDisk(at(L"out.m4a")), 0u) << "refused: the created output stays empty";
}

// Sizes at the limit and past 4 GiB (sparse files): a file of 4 GiB + 256 bytes that begins
// with the example would pass for the example if its size were read as 32 bits.
TEST_F(Tool, SizeLimitAtItsFullWidth) {
  const std::string tooLarge =
      crlf(kBanner) + "Error: Input file exceeds maximum supported length of 256 MB";
  for (const std::uint64_t length : {std::uint64_t{268435457}, std::uint64_t{0x100000100}}) {
    SCOPED_TRACE(length);
    scratch::writeSparse(at(L"big.m4a"), build::exampleFile(), length);
    EXPECT_EQ(runDetached({"big.m4a"}).out, tooLarge);
    EXPECT_EQ(runDetached({"big.m4a", "out.m4a"}).out, tooLarge);
    EXPECT_EQ(scratch::sizeOnDisk(at(L"out.m4a")), ~std::uint64_t{0}) << "nothing created";
  }
  scratch::writeSparse(at(L"big.m4a"), build::exampleFile(), 268435456);
  const std::string out = runDetached({"big.m4a"}).out;
  EXPECT_NE(out.find("Info Mode: Will analyze 268435456 bytes now...\r\n"), std::string::npos)
      << out.substr(0, 400);
}

// Names outside the ANSI code page reach the tool whole and are printed as UTF-8.
TEST_F(Tool, NamesBeyondTheAnsiCodePage) {
  const std::string cyrillic = "\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.m4a";
  const std::string cjk = "\xE9\x9F\xB3\xE6\xA5\xBD.m4a";
  writeFile(at(wide(cyrillic)), build::exampleFile());
  const Result r = runDetached({cyrillic, cjk});
  EXPECT_NE(r.out.find("Output file \"" + cjk +
                       "\" has all personally identifiable data "
                       "removed.\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFile(at(wide(cjk))).size(), 225u);
  const Result missing = runDetached({"\xE9\x9F\xB3.m4a"});
  EXPECT_EQ(missing.out, crlf(kBanner + "Error: Unable to open input file \xE9\x9F\xB3.m4a: " +
                              textOf(ERROR_FILE_NOT_FOUND) + "\n"));
}

// With no console at all the prompt reads no key: No.
TEST_F(Tool, NoConsoleAnswersNo) {
  writeFile(at(L"out.m4a"), build::text("old contents"));
  const Result r = runDetached({"example.m4a", "out.m4a"});
  EXPECT_EQ(r.out,
            crlf(kBanner + "\nOutput file out.m4a already exists - Overwrite? (y/N):exiting...\n"));
  EXPECT_EQ(r.err, "\r\n") << "no key: only the line break is echoed";
  EXPECT_EQ(readFile(at(L"out.m4a")), build::text("old contents"));
}

// On a console that no screen shows (a scheduled task, a program started hidden; every
// console under Wine), the question is answered No at once and the key typed stays unread.
TEST_F(Tool, AConsoleNoOneSeesAnswersNoUnasked) {
  requireConsole();
  writeFile(at(L"out.m4a"), build::text("old contents"));
  const Result r = run({.args = {"example.m4a", "out.m4a"},
                        .folder = &folder_,
                        .onConsole = true,
                        .keysAhead = press(L'y', 'Y'),
                        .shipped = true});
  EXPECT_EQ(r.out,
            crlf(kBanner + "\nOutput file out.m4a already exists - Overwrite? (y/N):exiting...\n"));
  EXPECT_EQ(r.err, "\r\n") << "no key read: only the line break is echoed";
  EXPECT_EQ(readFile(at(L"out.m4a")), build::text("old contents"));
  DWORD unread = 0;
  EXPECT_TRUE(GetNumberOfConsoleInputEvents(consoleInput(), &unread));
  EXPECT_EQ(unread, 2u) << "the key typed ahead is still there";
  FlushConsoleInputBuffer(consoleInput());
}

struct Answer {
  const char* name;
  Keys keys;
  std::optional<std::string> echo;  // on standard error
  bool replaced;
};

TEST_F(Tool, PromptAnswersOnTheConsole) {
  requireConsole();
  const Keys shiftDown = {keyEvent(0, VK_SHIFT, true, SHIFT_PRESSED)};
  const Keys shiftUp = {keyEvent(0, VK_SHIFT, false)};
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  focus.Event.FocusEvent.bSetFocus = TRUE;
  INPUT_RECORD mouse{};
  mouse.EventType = MOUSE_EVENT;
  mouse.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
  const Answer answers[] = {
      {"y", press(L'y', 'Y'), "y\r\n", true},
      {"Shift+Y", join({shiftDown, press(L'Y', 'Y', SHIFT_PRESSED), shiftUp}), "Y\r\n", true},
      {"n", press(L'n', 'N'), "n\r\n", false},
      {"Enter", press(L'\r', VK_RETURN), "\r\r\n", false},
      {"another key", press(L'x', 'X'), "x\r\n", false},
      {"Ctrl+C, an ordinary key here",
       join({{keyEvent(0, VK_CONTROL, true, LEFT_CTRL_PRESSED)},
             press(L'\x03', 'C', LEFT_CTRL_PRESSED)}),
       "\x03\r\n", false},
      {"keys without a character, then y",
       join({shiftDown, shiftUp, press(0, VK_UP), press(0, VK_F1), press(L'y', 'Y')}), "y\r\n",
       true},
      {"a key let go without being pressed, then n",
       join({{keyEvent(L'y', 'Y', false)}, press(L'n', 'N')}), "n\r\n", false},
      {"other events, then y", join({{focus, mouse}, press(L'y', 'Y')}), "y\r\n", true},
      {"a letter beyond ASCII, echoed whole", press(L'\x0443', 0), "\xD1\x83\r\n", false},
      {"a character beyond the BMP, echoed whole",
       {keyEvent(L'\xD83C', 0, true), keyEvent(L'\xDFB5', 0, true)},
       "\xF0\x9F\x8E\xB5\r\n",
       false},
  };
  const DWORD before = consoleMode();
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    writeFile(at(L"out.m4a"), build::text("old contents"));
    const Result r = runOnConsole({"example.m4a", "out.m4a"}, a.keys);
    ASSERT_TRUE(r.waited) << r.out;
    EXPECT_EQ(r.modeWhileWaiting & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT), 0u)
        << "no line input, no echo";
    EXPECT_EQ(r.status, 0u);
    if (a.echo) {
      EXPECT_EQ(r.err, *a.echo);
    }
    EXPECT_EQ(consoleMode(), before) << "console mode restored";
    EXPECT_EQ(r.out.find("Press any key"), std::string::npos) << "not alone on its console";
    if (a.replaced) {
      EXPECT_EQ(readFile(at(L"out.m4a")).size(), 225u);
      EXPECT_NE(r.out.find("Conversion successful.\r\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(readFile(at(L"out.m4a")), build::text("old contents"));
      EXPECT_NE(r.out.find("Overwrite? (y/N):exiting...\r\n"), std::string::npos) << r.out;
    }
  }
}

TEST_F(Tool, RedirectedInputNeverAnswers) {
  requireConsole();
  writeFile(at(L"yes.txt"), build::text("yyyy\r\n"));
  writeFile(at(L"out.m4a"), build::text("old"));
  const Result r = run({.args = {"example.m4a", "out.m4a"},
                        .folder = &folder_,
                        .onConsole = true,
                        .stdinFrom = at(L"yes.txt"),
                        .keys = press(L'n', 'N')});
  EXPECT_EQ(r.err, "n\r\n");
  EXPECT_EQ(readFile(at(L"out.m4a")), build::text("old"));
}

TEST_F(Tool, KeyTypedAheadAnswers) {
  requireConsole();
  writeFile(at(L"out.m4a"), build::text("old"));
  const Result r = run({.args = {"example.m4a", "out.m4a"},
                        .folder = &folder_,
                        .onConsole = true,
                        .keysAhead = press(L'y', 'Y')});
  EXPECT_EQ(r.err, "y\r\n");
  EXPECT_EQ(readFile(at(L"out.m4a")).size(), 225u);
}

// Naming the input as the output, by any name, ends in the sharing violation: the input is
// held with no sharing for the whole run.
TEST_F(Tool, OutputNamingTheInputIsRefused) {
  requireConsole();
  ASSERT_TRUE(CreateHardLinkW(at(L"hard.m4a").c_str(), at(L"example.m4a").c_str(), nullptr));
  const std::string refused = crlf(
      "\nUnable to overwrite output file: " + textOf(ERROR_SHARING_VIOLATION) + "exiting...\n");
  for (const char* output : {"example.m4a", "EXAMPLE.M4A", "hard.m4a", ".\\example.m4a"}) {
    SCOPED_TRACE(output);
    const Result r = runOnConsole({"example.m4a", output}, press(L'Y', 'Y', SHIFT_PRESSED));
    EXPECT_EQ(r.out,
              crlf(kBanner + "\nOutput file " + output + " already exists - Overwrite? (y/N):") +
                  refused);
    EXPECT_EQ(readFile(at(L"example.m4a")), build::exampleFile()) << "input unchanged";
  }
}

// The file that standard output is redirected to (`varnok.exe in.m4a log.m4a > log.m4a`) is
// held open by the shell: naming it as the output ends in the sharing violation, never in a
// trace written into the output file.
TEST_F(Tool, OutputNamingTheRedirectedStandardOutputIsRefused) {
  requireConsole();
  const Result r = run({.args = {"example.m4a", "log.m4a"},
                        .folder = &folder_,
                        .onConsole = true,
                        .stdoutTo = at(L"log.m4a"),
                        .keysAhead = press(L'Y', 'Y', SHIFT_PRESSED)});
  EXPECT_EQ(r.err, "Y\r\n");
  const Bytes log = readFile(at(L"log.m4a"));
  EXPECT_EQ(std::string(log.begin(), log.end()),
            crlf(kBanner + "\nOutput file log.m4a already exists - Overwrite? (y/N):" +
                 "\nUnable to overwrite output file: " + textOf(ERROR_SHARING_VIOLATION) +
                 "exiting...\n"));
}

// While one run waits at its prompt it holds its input; a second run on it is refused.
TEST_F(Tool, SecondRunOnTheSameInputIsRefused) {
  requireConsole();
  writeFile(at(L"out.m4a"), build::text("old"));
  std::string second;
  const Result first = run({.args = {"example.m4a", "out.m4a"},
                            .folder = &folder_,
                            .onConsole = true,
                            .keys = press(L'n', 'N'),
                            .whileWaiting = [&] { second = runDetached({"example.m4a"}).out; }});
  ASSERT_TRUE(first.waited);
  EXPECT_EQ(second, crlf(kBanner + "Error: Unable to open input file example.m4a: " +
                         textOf(ERROR_SHARING_VIOLATION) + "\n"));
}

BOOL WINAPI ignoreControl(DWORD /*event*/) { return TRUE; }

// A console control event while the tool waits for its key ends the run as the event does,
// with the console's mode put back. Wine raises only CTRL_C_EVENT, and after a run that it
// ended leaves the console's next key to that run's read: Ctrl+C comes last, in the last test.
TEST_F(Tool, ControlEventAtThePromptRestoresTheConsole) {
  requireConsole();
  const DWORD before = consoleMode();
  for (const DWORD event : {DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_C_EVENT}}) {
    SCOPED_TRACE(event == CTRL_C_EVENT ? "Ctrl+C" : "Ctrl+Break");
    writeFile(at(L"out.m4a"), build::text("old"));
    SetConsoleCtrlHandler(ignoreControl, TRUE);  // the event reaches this program too
    const Result r = run({.args = {"example.m4a", "out.m4a"},
                          .folder = &folder_,
                          .onConsole = true,
                          .controlEvent = event});
    Sleep(100);  // this program's own handler runs on a thread of its own
    SetConsoleCtrlHandler(ignoreControl, FALSE);
    ASSERT_TRUE(r.waited);
    EXPECT_EQ(consoleMode(), before) << "console mode restored";
    EXPECT_EQ(readFile(at(L"out.m4a")), build::text("old"));
    if (r.eventRefused) {
      std::printf("this system cannot raise event %lu; not tested\n", event);
      continue;
    }
    EXPECT_EQ(r.out.find("exiting..."), std::string::npos) << "the run ended at the prompt";
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
