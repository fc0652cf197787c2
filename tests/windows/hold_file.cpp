// A program that holds a file as a media player or a virus scanner does, opened with no
// sharing, while another program runs: the tests' stand-in for "someone else has it open".
//
//   hold_file FILE WATCH MILLISECONDS PROGRAM [ARGUMENT...]
//
// Opens FILE with no sharing and starts PROGRAM. When WATCH is not "-", waits until that
// file's size or bytes change (the program has reached the file before FILE), then holds FILE for
// MILLISECONDS more, or until the program ends. Reports on standard error whether the
// program ended while FILE was still held, and ends with the program's exit status (99 when
// something of its own failed).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::uint64_t sizeOf(const wchar_t* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return ~std::uint64_t{0};
  return std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
}

// The file's bytes (small files only), read shared with everyone, or nothing.
std::string contentOf(const wchar_t* path) {
  const HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes(1 << 20, '\0');
  DWORD read = 0;
  if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) read = 0;
  CloseHandle(file);
  bytes.resize(read);
  return bytes;
}

std::wstring quoted(const wchar_t* argument) {
  std::wstring text = L"\"";
  for (const wchar_t* c = argument; *c != 0; ++c) {
    if (*c == L'"') text += L'\\';
    text += *c;
  }
  return text + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: hold_file FILE WATCH MILLISECONDS PROGRAM [ARGUMENT...]\n");
    return 99;
  }
  const HANDLE held = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open the file: %lu\n", GetLastError());
    return 99;
  }
  const bool watch = std::wstring(argv[2]) != L"-";
  const std::uint64_t watchedSize = watch ? sizeOf(argv[2]) : 0;
  const std::string watchedContent = watch ? contentOf(argv[2]) : std::string();
  const DWORD milliseconds = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));

  std::wstring command;
  for (int i = 4; i < argc; ++i) command += (i > 4 ? L" " : L"") + quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "hold_file: cannot start the program: %lu\n", GetLastError());
    return 99;
  }
  if (watch) {
    // A file scrubbed in place keeps its size: its bytes tell that the program was there.
    while (sizeOf(argv[2]) == watchedSize && contentOf(argv[2]) == watchedContent &&
           WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
    }
  }
  const bool endedWhileHeld = WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0;
  CloseHandle(held);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 99;
  GetExitCodeProcess(process.hProcess, &status);
  std::fprintf(stderr, "hold_file: the program ended %s\n",
               endedWhileHeld ? "while the file was held" : "after the file was let go");
  return static_cast<int>(status);
}
