#include "tests/support/fake_platform.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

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
std::string lastError;
std::string pendingOut;  // standard output not yet flushed

void fail(const std::string& text) { lastError = text; }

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
  lastError.clear();
  pendingOut.clear();
}

}  // namespace fake

namespace varnok::platform {

using fake::world;

void startProcess() {}

FileHandle openInput(const char* path) {
  world().events.push_back(std::string("open ") + path);
  auto it = world().files.find(path);
  if (it == world().files.end()) {
    fake::fail("No such file or directory");
    return kInvalidHandle;
  }
  if (it->second.heldByOther || fake::heldByRun(path)) {
    fake::fail("The file is in use by another process");
    return kInvalidHandle;
  }
  fake::opens.push_back({path, false, 0, true});
  return FileHandle{static_cast<std::intptr_t>(fake::opens.size() - 1)};
}

CreateResult createOutput(const char* path, bool replace, FileHandle& handle) {
  world().events.push_back(std::string(replace ? "replace " : "create ") + path);
  handle = kInvalidHandle;
  auto it = world().files.find(path);
  if (!replace) {
    if (world().failCreate) {
      fake::fail(world().errorText);
      return CreateResult::failed;
    }
    if (it != world().files.end()) {
      fake::fail("File exists");
      return CreateResult::exists;
    }
  } else {
    if (world().failReplace) {
      fake::fail(world().errorText);
      return CreateResult::failed;
    }
    if (fake::heldByRun(path) || (it != world().files.end() && it->second.heldByOther)) {
      fake::fail("The file is in use by another process");
      return CreateResult::failed;
    }
  }
  world().files[path].bytes.clear();
  fake::opens.push_back({path, true, 0, true});
  handle = FileHandle{static_cast<std::intptr_t>(fake::opens.size() - 1)};
  return CreateResult::created;
}

bool fileSize(FileHandle handle, std::uint64_t& size) {
  const fake::File& file =
      world().files[fake::opens.at(static_cast<std::size_t>(handle.native)).path];
  if (world().failSize || !file.regular) {
    fake::fail(world().failSize ? world().errorText : "Not a regular file");
    return false;
  }
  size = world().reportedSize >= 0 ? static_cast<std::uint64_t>(world().reportedSize)
                                   : file.bytes.size();
  return true;
}

std::uint32_t readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count) {
  fake::Open& o = fake::opens.at(static_cast<std::size_t>(handle.native));
  const std::vector<std::uint8_t>& bytes = world().files[o.path].bytes;
  std::size_t n = std::min<std::size_t>(count, bytes.size() - o.readPos);
  if (world().readLimit >= 0)
    n = std::min<std::size_t>(n, static_cast<std::size_t>(world().readLimit));
  if (n > 0) std::memcpy(buffer, bytes.data() + o.readPos, n);
  o.readPos += n;
  if (n < count) fake::fail(world().errorText);
  return static_cast<std::uint32_t>(n);
}

std::uint32_t writeExact(FileHandle handle, const std::uint8_t* data, std::uint32_t count) {
  fake::Open& o = fake::opens.at(static_cast<std::size_t>(handle.native));
  std::size_t n = count;
  if (world().writeLimit >= 0)
    n = std::min<std::size_t>(n, static_cast<std::size_t>(world().writeLimit));
  std::vector<std::uint8_t>& bytes = world().files[o.path].bytes;
  bytes.insert(bytes.end(), data, data + n);
  if (n < count) fake::fail(world().errorText);
  return static_cast<std::uint32_t>(n);
}

void closeFile(FileHandle handle) {
  if (!isValid(handle)) return;
  fake::Open& o = fake::opens.at(static_cast<std::size_t>(handle.native));
  world().events.push_back("close " + o.path);
  o.open = false;
}

bool finishOutput(FileHandle handle) {
  closeFile(handle);
  return true;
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

void systemErrorText(char* buffer, std::size_t capacity) {
  const std::string text = fake::lastError + "\n";
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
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
  std::snprintf(buffer, capacity, "fake error %u", static_cast<unsigned>(code));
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
bool isExists(ErrorCode code) { return code == 17; }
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
// Real threads, so that what runs on the workers is tested as it runs in the tool; refused when
// the world says so.
bool startThread(void (*work)(void*), void* argument, ThreadHandle& thread) {
  if (fake::world().refuseThreads) return false;
  thread.native = reinterpret_cast<std::uintptr_t>(new std::thread(work, argument));
  return true;
}
void joinThread(ThreadHandle thread) {
  auto* native = reinterpret_cast<std::thread*>(thread.native);
  native->join();
  delete native;
}
void initMonitor(Monitor&) {}
void destroyMonitor(Monitor&) {}
void lockMonitor(Monitor&) {}
void unlockMonitor(Monitor&) {}
void waitMonitor(Monitor&, unsigned) {}
void wakeMonitor(Monitor&) {}

}  // namespace varnok::platform
