// The platform layer on Windows: the console and the standard streams.
//
// A stream that is a console is written with WriteConsoleW, so every character of a name
// shows as itself whatever the console's code page. A redirected stream gets UTF-8 with
// "\r\n" line breaks, as the C run-time's text mode writes them.

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include <atomic>
#include <string_view>

#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "platform/windows/layer.h"
#include "platform/windows/text.h"

namespace varnok::platform {
namespace {

enum class Kind { none, console, redirected };

struct Stream {
  HANDLE handle = nullptr;
  Kind kind = Kind::none;
};

Stream streamOf(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  return {handle, GetConsoleMode(handle, &mode) ? Kind::console : Kind::redirected};
}

struct Streams {
  Stream out;
  Stream err;
  bool aloneOnConsole = false;  // the console exists for this run, and both streams are on it
};

// Taken once, at the first use (from startProcess() in the program).
const Streams& knownStreams() {
  static const Streams streams = [] {
    Streams found;
    found.out = streamOf(STD_OUTPUT_HANDLE);
    found.err = streamOf(STD_ERROR_HANDLE);
    const Stream in = streamOf(STD_INPUT_HANDLE);
    DWORD processes[2];
    found.aloneOnConsole = GetConsoleProcessList(processes, 2) == 1 && in.kind == Kind::console &&
                           found.out.kind == Kind::console;
    return found;
  }();
  return streams;
}

// The first error met writing standard output, for stdoutError(); 0 while all went out.
std::atomic<DWORD> stdoutFailure{0};

// Notes a failed write to `handle` when it is standard output. A write that moved nothing
// without an error is a device that takes no more.
void noteFailure(HANDLE handle, BOOL wrote) {
  if (handle != GetStdHandle(STD_OUTPUT_HANDLE)) return;
  const DWORD code = wrote ? ERROR_HANDLE_DISK_FULL : GetLastError();
  DWORD none = 0;
  stdoutFailure.compare_exchange_strong(none, code != 0 ? code : ERROR_WRITE_FAULT);
}

// Writes all of `bytes`; a closed or full stream loses the text, never the run (a library
// run then asks stdoutError() and says so).
void writeBytes(HANDLE handle, const char* bytes, std::size_t length) {
  while (length > 0) {
    const DWORD chunk = length > (DWORD{1} << 20) ? DWORD{1} << 20 : static_cast<DWORD>(length);
    DWORD written = 0;
    const BOOL wrote = WriteFile(handle, bytes, chunk, &written, nullptr);
    if (!wrote || written == 0) {
      noteFailure(handle, wrote);
      return;
    }
    bytes += written;
    length -= written;
  }
}

void writeConsole(HANDLE handle, std::string_view text) {
  text::Unit units[2048];
  while (!text.empty()) {
    std::size_t count = 0;
    text.remove_prefix(text::toConsoleText(text, units, sizeof units / sizeof units[0], count));
    const text::Unit* next = units;
    while (count > 0) {
      DWORD written = 0;
      const BOOL wrote = WriteConsoleW(handle, next, static_cast<DWORD>(count), &written, nullptr);
      if (!wrote || written == 0) {
        noteFailure(handle, wrote);
        return;
      }
      next += written;
      count -= written;
    }
  }
}

void writeRedirected(HANDLE handle, std::string_view text) {
  char bytes[1 << 16];
  while (!text.empty()) {
    std::size_t count = 0;
    text.remove_prefix(text::toStreamText(text, bytes, sizeof bytes, count));
    writeBytes(handle, bytes, count);
  }
}

void write(const Stream& stream, std::string_view text) {
  if (stream.kind == Kind::console) writeConsole(stream.handle, text);
  if (stream.kind == Kind::redirected) writeRedirected(stream.handle, text);
}

// The console input while a key is awaited, and its mode before, for the control handler to
// put back when closing the console or Ctrl+Break ends the run. One wait at a time, under
// promptLock.
SRWLOCK promptLock = SRWLOCK_INIT;
std::atomic<HANDLE> waitingInput{nullptr};
DWORD waitingSavedMode = 0;

BOOL WINAPI restoreOnControl(DWORD /*event*/) {
  const HANDLE input = waitingInput.load();
  if (input != nullptr) SetConsoleMode(input, waitingSavedMode);
  return FALSE;  // the next handler, in the end the system's own, ends the run as it would
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool isModifier(WORD key) {
  return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_LWIN ||
         key == VK_RWIN || key == VK_CAPITAL || key == VK_NUMLOCK || key == VK_SCROLL;
}

enum class Wanted { character, anyKey };

// The next key pressed, from the console's input as it comes: key-down events only. A
// character wanted: the character's code point, keys that give none passed over, a pair of
// surrogates joined. Any key wanted: 1 for any key but a modifier on its own. 0 when the
// console gives no more input.
char32_t nextKey(HANDLE input, Wanted wanted) {
  char32_t high = 0;
  while (true) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!ReadConsoleInputW(input, &record, 1, &count) || count == 0) return 0;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (wanted == Wanted::anyKey) {
      if (isModifier(key.wVirtualKeyCode)) continue;
      return 1;
    }
    const char32_t unit = static_cast<char16_t>(key.uChar.UnicodeChar);
    if (unit == 0) continue;
    if (isHighSurrogate(unit)) {
      high = unit;
      continue;
    }
    if (isLowSurrogate(unit) && high != 0)
      return 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00);
    return unit;
  }
}

// One key from the console device itself, with line input, echo and Ctrl+C processing off
// while it waits, the mode put back on every path; `prompt` is written once the mode is
// switched. 0 with no console.
char32_t readConsoleKey(Wanted wanted, std::string_view prompt = {}) {
  const HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return 0;
  DWORD saved = 0;
  if (!GetConsoleMode(input, &saved)) {
    CloseHandle(input);
    return 0;
  }
  AcquireSRWLockExclusive(&promptLock);
  waitingSavedMode = saved;
  waitingInput.store(input);
  SetConsoleCtrlHandler(restoreOnControl, TRUE);

  char32_t key = 0;
  const DWORD raw =
      saved & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  if (SetConsoleMode(input, raw)) {
    writeStdout(prompt.data(), prompt.size());
    key = nextKey(input, wanted);
  }

  SetConsoleMode(input, saved);
  SetConsoleCtrlHandler(restoreOnControl, FALSE);
  waitingInput.store(nullptr);
  ReleaseSRWLockExclusive(&promptLock);
  CloseHandle(input);
  return key;
}

// Makes cloud files' placeholders show as what they are (their recall attributes, their
// reparse points) to this process, whatever mode it would be given otherwise: a process that
// the system gives the mode that disguises them sees each placeholder as a file on the disk,
// which a read then downloads. The call is ntdll's, from Windows 10 version 1803 on; an older
// system has no such placeholders to disguise.
void exposePlaceholders() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const FARPROC found = ntdll == nullptr
                            ? nullptr
                            : GetProcAddress(ntdll, "RtlSetProcessPlaceholderCompatibilityMode");
  if (found == nullptr) return;
  CHAR(NTAPI * setMode)(CHAR) = nullptr;
  static_assert(sizeof setMode == sizeof found);
  std::memcpy(&setMode, &found, sizeof found);
  constexpr CHAR kExposePlaceholders = 2;  // PHCM_EXPOSE_PLACEHOLDERS
  setMode(kExposePlaceholders);
}

}  // namespace

void startProcess() {
  // A drive without its disk (or a lost network drive) fails the call with its error code
  // instead of stopping the run at a message box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // A standard stream that is closed has no handle, and its text is dropped: unlike a POSIX
  // descriptor, no file opened later can take its place.
  knownStreams();
  exposePlaceholders();
}

void closingPause() {
  if (!knownStreams().aloneOnConsole || !windows::consoleWindowShown()) return;
  flushStdout();
  // Keys pressed while the run went on would close the window before it could be read.
  FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
  // Written with the mode switched, so a key pressed as it shows is not echoed.
  readConsoleKey(Wanted::anyKey, "\nPress any key to close this window.");
  writeStdout("\n", 1);
}

KeyText readKeyNoEcho() {
  KeyText key;
  // A console that no one sees gets no key: the question is answered No rather than waited on
  // for ever.
  if (!windows::consoleWindowShown()) return key;
  const char32_t character = readConsoleKey(Wanted::character);
  if (character != 0) key.length = text::encodeUtf8(character, key.bytes);
  return key;
}

bool stdoutBuffered() { return knownStreams().out.kind == Kind::redirected; }

void writeStdoutNow(const char* text, std::size_t length) {
  write(knownStreams().out, std::string_view(text, length));
}

Error stdoutError() { return Error(stdoutFailure.load()); }

void writeStderrNow(const char* text, std::size_t length) {
  write(knownStreams().err, std::string_view(text, length));
}

namespace {

HANDLE standardError() { return GetStdHandle(STD_ERROR_HANDLE); }

// The console mode of standard error before the status line's escape sequences were switched
// on: the console is the shell's too, and gets it back when the process ends.
HANDLE switchedConsole = nullptr;
DWORD modeBefore = 0;

void restoreConsoleMode() { SetConsoleMode(switchedConsole, modeBefore); }

}  // namespace

bool stderrIsTerminal() {
  // A console that takes the escape sequences the status line is redrawn with; one that
  // does not gets no status line, as a redirected stream gets none.
  DWORD mode = 0;
  const HANDLE console = standardError();
  if (!GetConsoleMode(console, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  if (!SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  if (switchedConsole == nullptr) {
    // Put back on the way out, Ctrl+C and a closed window included (both end the run through
    // its return); the run asks from its own thread alone, and once.
    switchedConsole = console;
    modeBefore = mode;
    std::atexit(restoreConsoleMode);
  }
  return true;
}

unsigned stderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(standardError(), &info) &&
      info.srWindow.Right > info.srWindow.Left) {
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
  }
  return 80;
}

}  // namespace varnok::platform
