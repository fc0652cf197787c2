#include "tests/support/fake_platform.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace fake {
namespace {

struct Open {
  std::string path;
  bool writing = false;
  std::size_t readPos = 0;
  bool open = false;
};

std::vector<Open> opens;
int allocations = 0;
std::string pendingOut;  // standard output not yet flushed

// The one-file calls fail with texts: each text has a code of its own, from kFirstText on,
// which errorText() gives back.
constexpr varnok::platform::ErrorCode kFirstText = 1000;
std::vector<std::string> errorTexts;

varnok::platform::ErrorCode fail(const std::string& text) {
  for (std::size_t i = 0; i < errorTexts.size(); ++i) {
    if (errorTexts[i] == text) return kFirstText + static_cast<varnok::platform::ErrorCode>(i);
  }
  errorTexts.push_back(text);
  return kFirstText + static_cast<varnok::platform::ErrorCode>(errorTexts.size() - 1);
}

bool heldByRun(const std::string& path) {
  for (const Open& o : opens) {
    if (o.open && o.path == path) return true;
  }
  return false;
}

}  // namespace

World& world() {
  static World w;
  return w;
}

void reset() {
  world() = World{};
  opens.clear();
  allocations = 0;
  pendingOut.clear();
}

}  // namespace fake

namespace varnok::platform {

using fake::world;

constexpr ErrorCode kExists = 17;  // an exclusive creation found a file of that name

void startProcess() {}

ErrorCode openInput(const char* path, FileHandle& handle) {
  world().events.push_back(std::string("open ") + path);
  handle = kInvalidHandle;
  auto it = world().files.find(path);
  if (it == world().files.end()) return fake::fail("No such file or directory");
  if (it->second.heldByOther || fake::heldByRun(path)) {
    return fake::fail("The file is in use by another process");
  }
  fake::opens.push_back({path, false, 0, true});
  handle = FileHandle{static_cast<std::intptr_t>(fake::opens.size() - 1)};
  return 0;
}

ErrorCode createOutput(const char* path, bool replace, FileHandle& handle) {
  world().events.push_back(std::string(replace ? "replace " : "create ") + path);
  handle = kInvalidHandle;
  auto it = world().files.find(path);
  if (!replace) {
    if (world().failCreate) return fake::fail(world().errorText);
    if (it != world().files.end()) return kExists;
  } else {
    if (world().failReplace) return fake::fail(world().errorText);
    if (fake::heldByRun(path) || (it != world().files.end() && it->second.heldByOther)) {
      return fake::fail("The file is in use by another process");
    }
  }
  world().files[path].bytes.clear();
  fake::opens.push_back({path, true, 0, true});
  handle = FileHandle{static_cast<std::intptr_t>(fake::opens.size() - 1)};
  return 0;
}

ErrorCode fileSize(FileHandle handle, std::uint64_t& size) {
  const fake::File& file =
      world().files[fake::opens.at(static_cast<std::size_t>(handle.native)).path];
  if (world().failSize || !file.regular) {
    return fake::fail(world().failSize ? world().errorText : "Not a regular file");
  }
  size = world().reportedSize >= 0 ? static_cast<std::uint64_t>(world().reportedSize)
                                   : file.bytes.size();
  return 0;
}

ErrorCode readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count,
                    std::uint32_t& done) {
  fake::Open& o = fake::opens.at(static_cast<std::size_t>(handle.native));
  const std::vector<std::uint8_t>& bytes = world().files[o.path].bytes;
  std::size_t n = std::min<std::size_t>(count, bytes.size() - o.readPos);
  if (world().readLimit >= 0)
    n = std::min<std::size_t>(n, static_cast<std::size_t>(world().readLimit));
  if (n > 0) std::memcpy(buffer, bytes.data() + o.readPos, n);
  o.readPos += n;
  done = static_cast<std::uint32_t>(n);
  return n < count ? fake::fail(world().errorText) : 0;
}

ErrorCode writeExact(FileHandle handle, const std::uint8_t* data, std::uint32_t count,
                     std::uint32_t& done) {
  fake::Open& o = fake::opens.at(static_cast<std::size_t>(handle.native));
  std::size_t n = count;
  if (world().writeLimit >= 0)
    n = std::min<std::size_t>(n, static_cast<std::size_t>(world().writeLimit));
  std::vector<std::uint8_t>& bytes = world().files[o.path].bytes;
  bytes.insert(bytes.end(), data, data + n);
  done = static_cast<std::uint32_t>(n);
  return n < count ? fake::fail(world().errorText) : 0;
}

void closeFile(FileHandle handle) {
  if (!isValid(handle)) return;
  fake::Open& o = fake::opens.at(static_cast<std::size_t>(handle.native));
  world().events.push_back("close " + o.path);
  o.open = false;
}

ErrorCode finishOutput(FileHandle handle) {
  closeFile(handle);
  return 0;
}

std::uint8_t* allocateBlock(std::uint32_t size) {
  ++fake::allocations;
  if (fake::allocations == world().failAllocation) {
    world().events.push_back("allocate failed");
    return nullptr;
  }
  world().events.push_back("allocate " + std::to_string(fake::allocations));
  // Each block remembers its number, for the release event.
  auto* block = new std::uint8_t[size + sizeof(int)];
  std::memcpy(block, &fake::allocations, sizeof(int));
  return block + sizeof(int);
}

void readyBlock(std::uint8_t* block, std::uint32_t /*size*/) {
  int number = 0;
  std::memcpy(&number, block - sizeof(int), sizeof(int));
  world().events.push_back("ready " + std::to_string(number));
}

void releaseBlock(std::uint8_t* block, std::uint32_t /*size*/) {
  int number = 0;
  std::memcpy(&number, block - sizeof(int), sizeof(int));
  world().events.push_back("release " + std::to_string(number));
  delete[](block - sizeof(int));
}

bool runBeside(void (*work)(void*), void* argument) {
  if (world().refuseBeside) return false;
  ++world().besideRuns;
  work(argument);
  return true;
}

void finishBeside() {}

void closingPause() {}

KeyText readKeyNoEcho() {
  world().events.push_back("key");
  KeyText key;
  if (world().key != 0) {
    key.bytes[0] = static_cast<char>(world().key);
    key.length = 1;
  }
  return key;
}

void writeStdout(const char* text, std::size_t length) { fake::pendingOut.append(text, length); }

}  // namespace varnok::platform

std::string fake::takeOutput() {
  varnok::platform::flushStdout();
  std::string text = world().out;
  world().out.clear();
  return text;
}

namespace varnok::platform {

void flushStdout() {
  world().out += fake::pendingOut;
  world().stream += fake::pendingOut;
  fake::pendingOut.clear();
  world().events.push_back("flush");
}

void writeStderr(const char* text, std::size_t length) {
  flushStdout();
  world().err.append(text, length);
  world().stream.append(text, length);
}

}  // namespace varnok::platform

// --- Library runs ------------------------------------------------------------------------
// The unit tests take the library run's pure parts (printers, paths, the command line) alone;
// its file and thread calls are run by the real binary's tests. These stand-ins let any of
// its objects link: a path separator as on POSIX, one processor, and every file call failing.

namespace varnok::platform {
namespace {
constexpr ErrorCode kNotHere = 38;  // the code of a call that does nothing in the fake
}  // namespace

void errorText(ErrorCode code, char* buffer, std::size_t capacity) {
  if (code == kExists) {
    std::snprintf(buffer, capacity, "File exists");
  } else if (code >= fake::kFirstText && code - fake::kFirstText < fake::errorTexts.size()) {
    std::snprintf(buffer, capacity, "%s", fake::errorTexts[code - fake::kFirstText].c_str());
  } else {
    std::snprintf(buffer, capacity, "fake error %u", static_cast<unsigned>(code));
  }
}
bool isPathSeparator(char c) { return c == '/'; }
std::size_t rootLength(const char* path, std::size_t length) {
  return length > 0 && path[0] == '/' ? 1 : 0;
}
ErrorCode fullPath(const char* path, char* buffer, std::size_t capacity) {
  std::snprintf(buffer, capacity, "%s", path);
  return 0;
}
ErrorCode expandPath(const char* path, void (*each)(void*, const char*, const char*),
                     void* context) {
  each(context, path, path);
  return 0;
}
bool isNotFound(ErrorCode code) { return code == 2; }
bool isExists(ErrorCode code) { return code == kExists; }
bool isNotDownloaded(ErrorCode code) { return code == fake::kNotDownloaded; }
ErrorCode listFolder(const char*, void (*)(void*, const char*, EntryKind), void*) {
  return kNotHere;
}
ErrorCode pathStatus(const char*, FileStatus&) { return kNotHere; }
ErrorCode handleStatus(FileHandle, FileStatus&) { return kNotHere; }
ErrorCode openForReading(const char*, FileHandle& handle) {
  handle = kInvalidHandle;
  return fake::world().openForReadingError != 0 ? fake::world().openForReadingError : kNotHere;
}
ErrorCode readAt(FileHandle, std::uint64_t, std::uint8_t*, std::uint32_t, std::uint32_t& done) {
  done = 0;
  return kNotHere;
}
ErrorCode createNewFile(const char*, std::uint32_t, FileHandle& handle) {
  handle = kInvalidHandle;
  return kNotHere;
}
ErrorCode writeAll(FileHandle, const std::uint8_t*, std::uint32_t) { return kNotHere; }
ErrorCode flushFile(FileHandle) { return kNotHere; }
ErrorCode setOwner(FileHandle, std::uint32_t, std::uint32_t) { return kNotHere; }
ErrorCode setMode(FileHandle, std::uint32_t) { return kNotHere; }
ErrorCode setTimes(FileHandle, FileTime, FileTime) { return kNotHere; }
ErrorCode closeHandle(FileHandle) { return 0; }
ErrorCode renameOver(const char*, const char*) { return kNotHere; }
ErrorCode flushFolder(const char*) { return kNotHere; }
ErrorCode renameNoReplace(const char*, const char*) { return kNotHere; }
ErrorCode openForPatch(const char*, FileHandle& handle, bool& madeWritable) {
  handle = kInvalidHandle;
  madeWritable = false;
  return kNotHere;
}
ErrorCode writeAt(FileHandle, std::uint64_t, const std::uint8_t*, std::uint32_t) {
  return kNotHere;
}
ErrorCode flushData(FileHandle) { return kNotHere; }
ErrorCode keepMode(FileHandle, std::uint32_t) { return kNotHere; }
ErrorCode setFolderAttributes(const char*, std::uint32_t, FileTime, FileTime) { return kNotHere; }
ErrorCode removeFile(const char*) { return kNotHere; }
ErrorCode removeEmptyFolder(const char*) { return kNotHere; }
ErrorCode makeFolder(const char*) { return kNotHere; }
ErrorCode canonicalPath(const char*, char*, std::size_t) { return kNotHere; }
unsigned processorCount() { return 1; }
std::uint64_t physicalMemory() { return 0; }
std::uint64_t addressSpaceLimit() { return 0; }
std::uint32_t processId() { return 1; }
ErrorCode stdoutError() { return 0; }
bool stderrIsTerminal() { return false; }
unsigned stderrColumns() { return 80; }
void watchInterrupt() {}
bool interruptRequested() { return false; }
bool startThread(void (*)(void*), void*, ThreadHandle&) { return false; }
void joinThread(ThreadHandle) {}
void initMonitor(Monitor&) {}
void destroyMonitor(Monitor&) {}
void lockMonitor(Monitor&) {}
void unlockMonitor(Monitor&) {}
void waitMonitor(Monitor&, unsigned) {}
void wakeMonitor(Monitor&) {}

}  // namespace varnok::platform
