// A scratch folder for each Windows test, and the tests' own access to its files, apart from
// the layer under test.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace scratch {

using Bytes = std::vector<std::uint8_t>;

inline void removeTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        removeTree(child);
      } else {
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

// A new folder under the temporary folder, removed with all it holds.
class Folder : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    static int count = 0;
    folder_ = std::wstring(temp) + L"varnok-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(++count);
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
  }
  void TearDown() override { removeTree(L"\\\\?\\" + folder_); }

  std::wstring at(const std::wstring& name) const { return folder_ + L"\\" + name; }

  std::wstring folder_;
};

// The scratch folder as the current folder while a test runs, so that names can be relative;
// the temporary folder is current again before the scratch folder is removed.
class CurrentFolder : public Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));
  }
  void TearDown() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    SetCurrentDirectoryW(temp);
    Folder::TearDown();
  }
};

inline void writeFile(const std::wstring& path, const Bytes& bytes) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

// The file's bytes (up to 16 MiB), or nothing when it cannot be opened.
inline Bytes readFile(const std::wstring& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  Bytes bytes(16 << 20);
  DWORD read = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  bytes.resize(read);
  return bytes;
}

// The length as the folder lists it, without opening the file (which a held file refuses).
inline std::uint64_t sizeOnDisk(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return ~std::uint64_t{0};
  return std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
}

// A sparse file of `length` bytes that begins with `head`.
inline void writeSparse(const std::wstring& path, const Bytes& head, std::uint64_t length) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  ASSERT_TRUE(WriteFile(file, head.data(), static_cast<DWORD>(head.size()), &ignored, nullptr));
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(length);
  ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file));
  CloseHandle(file);
}

// The system's own text for `code`, as the tool prints it: one line break at the end.
inline std::string textOf(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  // The system's own conversion to UTF-8, apart from the layer's.
  std::string text(static_cast<std::size_t>(length) * 3, '\0');
  text.resize(static_cast<std::size_t>(
      WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(),
                          static_cast<int>(text.size()), nullptr, nullptr)));
  LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text + "\n";
}

// The system's code of a result (0 for none), which the tests compare with the system's own.
inline std::uint32_t codeOf(varnok::platform::Error error) { return error.code(); }
template <typename T>
std::uint32_t codeOf(const varnok::platform::Expected<T>& result) {
  return result.error().code();
}

// The layer's opening of `path` into `file` (a File that holds none when it fails), and its
// code.
inline std::uint32_t openInto(const char* path, varnok::platform::Disposition disposition,
                              varnok::platform::File& file,
                              const varnok::platform::OpenFlags& flags = {}) {
  varnok::platform::Expected<varnok::platform::File> opened =
      varnok::platform::openFile(path, disposition, flags);
  file = std::move(*opened);
  return codeOf(opened);
}

// The one-file forms' openings, held.
inline varnok::platform::OpenFlags held() {
  varnok::platform::OpenFlags flags;
  flags.exclusive = true;
  return flags;
}

// A patch's opening of the file that `planned` was read from.
inline varnok::platform::OpenFlags patching(const varnok::platform::FileStatus& planned) {
  varnok::platform::OpenFlags flags;
  flags.planned = &planned;
  return flags;
}

// A new file's opening, with the permission bits `mode`.
inline varnok::platform::OpenFlags creating(std::uint32_t mode) {
  varnok::platform::OpenFlags flags;
  flags.mode = mode;
  return flags;
}

// The status of an open file into `status`, the bytes read at `offset` into `done`, whether
// another run held the patch's lock into `held`; each with its code.
inline std::uint32_t statusInto(const varnok::platform::File& file,
                                varnok::platform::FileStatus& status) {
  const varnok::platform::Expected<varnok::platform::FileStatus> got =
      varnok::platform::fileStatus(file);
  status = *got;
  return codeOf(got);
}
inline std::uint32_t readInto(const varnok::platform::File& file, std::uint64_t offset,
                              std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done) {
  const varnok::platform::Expected<std::uint32_t> got =
      varnok::platform::readAt(file, offset, buffer, count);
  done = *got;
  return codeOf(got);
}
inline std::uint32_t lockInto(const varnok::platform::File& file, bool& held) {
  const varnok::platform::Expected<bool> got = varnok::platform::lockForPatch(file);
  held = *got;
  return codeOf(got);
}

}  // namespace scratch
