#include "tests/support/fake_platform.h"

#include <atomic>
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
std::string pendingOut;       // standard output not yet flushed
std::atomic<int> started{0};  // the threads started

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

// The library run's handles on the disk, numbered from kDiskHandles.
constexpr std::intptr_t kDiskHandles = 1 << 20;
struct DiskHandle {
  std::string path;
  bool open = false;
};
std::vector<DiskHandle> diskHandles;

bool heldByRun(const std::string& path) {
  for (const Open& o : opens) {
    if (o.open && o.path == path) return true;
  }
  return false;
}

}  // namespace

bool isDiskHandle(varnok::platform::FileHandle handle) { return handle.native >= kDiskHandles; }

World& world() {
  static World w;
  return w;
}

void reset() {
  world() = World{};
  opens.clear();
  diskHandles.clear();
  allocations = 0;
  pendingOut.clear();
  started = 0;
}

int threadsStarted() { return started.load(); }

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
  if (fake::isDiskHandle(handle)) {
    static_cast<void>(closeHandle(handle));
    return;
  }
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

void prepareToFill(std::uint8_t* block, std::uint32_t /*size*/) {
  int number = 0;
  std::memcpy(&number, block - sizeof(int), sizeof(int));
  world().events.push_back("prepare " + std::to_string(number));
}

void releaseBlock(std::uint8_t* block, std::uint32_t /*size*/) {
  int number = 0;
  std::memcpy(&number, block - sizeof(int), sizeof(int));
  world().events.push_back("release " + std::to_string(number));
  delete[](block - sizeof(int));
}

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
// The library run's calls work on the world's disk (fake::Disk), where each can be failed in
// turn and Ctrl+C raised before it; a path separator as on POSIX, and one processor.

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
char pathSeparator() { return '/'; }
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
namespace {

// Counts the call, notes it, raises Ctrl+C before it when asked; false when it is to fail.
bool call(const std::string& what) {
  fake::Disk& disk = world().disk;
  disk.calls.push_back(what);
  const int number = static_cast<int>(disk.calls.size());
  if (number == disk.interruptAt) world().interrupted = true;
  return number != disk.failCall;
}

std::string parentPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool folderExists(const std::string& path) {
  if (path == "/" || path == ".") return true;
  const auto it = world().disk.entries.find(path);
  return it != world().disk.entries.end() && it->second.folder;
}

fake::DiskEntry* entryOf(const std::string& path) {
  const auto it = world().disk.entries.find(path);
  return it == world().disk.entries.end() ? nullptr : &it->second;
}

// The path a symbolic link leads to; any other path itself.
std::string resolved(const std::string& path) {
  const fake::DiskEntry* entry = entryOf(path);
  return entry != nullptr && !entry->linkTo.empty() ? entry->linkTo : path;
}

fake::DiskHandle* handleOf(FileHandle handle) {
  if (!fake::isDiskHandle(handle)) return nullptr;
  const auto index = static_cast<std::size_t>(handle.native - fake::kDiskHandles);
  if (index >= fake::diskHandles.size() || !fake::diskHandles[index].open) return nullptr;
  return &fake::diskHandles[index];
}

fake::DiskEntry* fileOf(FileHandle handle) {
  fake::DiskHandle* open = handleOf(handle);
  return open == nullptr ? nullptr : entryOf(open->path);
}

FileHandle openHandle(const std::string& path) {
  fake::diskHandles.push_back({path, true});
  ++world().disk.handlesOpen;
  return FileHandle{fake::kDiskHandles + static_cast<std::intptr_t>(fake::diskHandles.size() - 1)};
}

void statusOf(const fake::DiskEntry& entry, FileStatus& status) {
  static std::uint64_t nextInode = 0;
  status = FileStatus{};
  status.kind = entry.folder ? EntryKind::folder : EntryKind::file;
  status.size = entry.bytes.size();
  status.links = 1;
  status.mode = entry.mode;
  status.owner = entry.owner;
  status.group = entry.group;
  status.accessed = {entry.accessed, 0};
  status.modified = {entry.modified, 0};
  status.device = 1;
  if (entry.inode == 0) const_cast<fake::DiskEntry&>(entry).inode = ++nextInode + 1000;
  status.inode = world().disk.unknownIdentity ? 0 : entry.inode;
}

constexpr ErrorCode kNotFound = 2, kBadHandle = 9, kNotEmpty = 39;
constexpr ErrorCode kLinkRefused = 40;  // a link where a file was asked for

}  // namespace

ErrorCode pathStatus(const char* path, FileStatus& status) {
  if (!call(std::string("pathStatus ") + path)) return fake::kInjectedError;
  const fake::DiskEntry* entry = entryOf(path);
  if (entry != nullptr && !entry->linkTo.empty()) entry = entryOf(entry->linkTo);
  if (entry == nullptr) return kNotFound;
  statusOf(*entry, status);
  return 0;
}
ErrorCode handleStatus(FileHandle handle, FileStatus& status) {
  if (!call("handleStatus")) return fake::kInjectedError;
  const fake::DiskEntry* entry = fileOf(handle);
  if (entry == nullptr) return kBadHandle;
  statusOf(*entry, status);
  return 0;
}
ErrorCode openForReading(const char* path, FileHandle& handle, bool followLink) {
  handle = kInvalidHandle;
  if (fake::world().openForReadingError != 0) return fake::world().openForReadingError;
  if (!call(std::string("openForReading ") + path)) return fake::kInjectedError;
  const fake::DiskEntry* named = entryOf(path);
  if (!followLink && named != nullptr && !named->linkTo.empty()) return kLinkRefused;
  if (entryOf(resolved(path)) == nullptr) return kNotFound;
  handle = openHandle(resolved(path));
  return 0;
}
ErrorCode readAt(FileHandle handle, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count,
                 std::uint32_t& done) {
  done = 0;
  if (!call("readAt " + std::to_string(offset) + " " + std::to_string(count))) {
    return fake::kInjectedError;
  }
  const fake::DiskEntry* entry = fileOf(handle);
  if (entry == nullptr) return kBadHandle;
  if (offset < entry->bytes.size()) {
    done = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, entry->bytes.size() - offset));
    std::memcpy(buffer, entry->bytes.data() + offset, done);
  }
  return 0;
}
ErrorCode createNewFile(const char* path, std::uint32_t mode, FileHandle& handle) {
  handle = kInvalidHandle;
  if (!call(std::string("createNewFile ") + path)) return fake::kInjectedError;
  if (!folderExists(parentPath(path))) return kNotFound;
  if (entryOf(path) != nullptr) return kExists;
  fake::DiskEntry& entry = world().disk.entries[path];
  entry.mode = mode & ~std::uint32_t{022};  // the user's mask
  entry.owner = world().disk.processOwner;
  entry.group = world().disk.processGroup;
  entry.modified = entry.accessed = world().disk.now++;
  handle = openHandle(path);
  return 0;
}
ErrorCode writeAll(FileHandle handle, const std::uint8_t* data, std::uint32_t count) {
  if (!call("writeAll " + std::to_string(count))) return fake::kInjectedError;
  fake::DiskEntry* entry = fileOf(handle);
  if (entry == nullptr) return kBadHandle;
  entry->bytes.insert(entry->bytes.end(), data, data + count);
  entry->modified = world().disk.now++;
  return 0;
}
ErrorCode flushFile(FileHandle handle) {
  if (!call("flushFile")) return fake::kInjectedError;
  return fileOf(handle) != nullptr ? 0 : kBadHandle;
}
ErrorCode setMode(FileHandle handle, std::uint32_t mode) {
  if (!call("setMode " + std::to_string(mode))) return fake::kInjectedError;
  fake::DiskEntry* entry = fileOf(handle);
  if (entry == nullptr) return kBadHandle;
  entry->mode = mode;
  return 0;
}
ErrorCode setTimes(FileHandle handle, FileTime accessed, FileTime modified) {
  if (!call("setTimes")) return fake::kInjectedError;
  fake::DiskEntry* entry = fileOf(handle);
  if (entry == nullptr) return kBadHandle;
  entry->accessed = accessed.seconds;
  entry->modified = modified.seconds;
  return 0;
}
ErrorCode closeHandle(FileHandle handle) {
  if (!fake::isDiskHandle(handle)) return 0;
  fake::DiskHandle* open = handleOf(handle);
  if (open == nullptr) return kBadHandle;
  open->open = false;
  --world().disk.handlesOpen;
  // The handle is closed whatever the close says, as on the systems.
  return call("closeHandle") ? 0 : fake::kInjectedError;
}
ErrorCode renameNoReplace(const char* from, const char* to) {
  if (!call(std::string("renameNoReplace ") + from + " " + to)) return fake::kInjectedError;
  fake::DiskEntry* entry = entryOf(from);
  if (entry == nullptr || !folderExists(parentPath(to))) return kNotFound;
  if (entryOf(to) != nullptr) return kExists;
  world().disk.entries[to] = *entry;
  world().disk.entries.erase(from);
  for (fake::DiskHandle& open : fake::diskHandles) {
    if (open.path == from) open.path = to;
  }
  return 0;
}
ErrorCode renameReplace(const char* from, const char* to) {
  if (!call(std::string("renameReplace ") + from + " " + to)) return fake::kInjectedError;
  fake::DiskEntry* entry = entryOf(from);
  if (entry == nullptr || !folderExists(parentPath(to))) return kNotFound;
  world().disk.entries[to] = *entry;
  world().disk.entries.erase(from);
  for (fake::DiskHandle& open : fake::diskHandles) {
    if (open.path == from) open.path = to;
  }
  return 0;
}
TimeGranularity timeGranularity(FileHandle /*handle*/) {
  return {world().disk.granularityNanoseconds, world().disk.localTime};
}
bool processMayRun(std::uint32_t id) {
  return id == processId() || world().disk.running.count(id) != 0;
}
ErrorCode openForPatch(const char* path, const FileStatus& planned, FileHandle& handle,
                       bool& same) {
  handle = kInvalidHandle;
  same = false;
  if (!call(std::string("openForPatch ") + path)) return fake::kInjectedError;
  fake::Disk& disk = world().disk;
  if (!disk.swapBeforePatch.empty()) {
    // Another program puts another file under the name just as the patch opens it.
    disk.entries[path] = disk.entries.at(disk.swapBeforePatch);
    disk.swapBeforePatch.clear();
  }
  fake::DiskEntry* entry = entryOf(resolved(path));
  if (entry == nullptr) return kNotFound;
  FileStatus now;
  statusOf(*entry, now);
  same = isPlannedFile(now, planned);
  // The disk knows no permission: the real layers make a read-only file writable for the
  // handle alone and the file read-only again before they return.
  if (same) handle = openHandle(resolved(path));
  return 0;
}
ErrorCode lockForPatch(FileHandle handle, bool& held) {
  held = false;
  if (!call("lockForPatch")) return fake::kInjectedError;
  fake::DiskEntry* entry = fileOf(handle);
  if (entry == nullptr) return kBadHandle;
  fake::Disk& disk = world().disk;
  if (disk.lockHeld) {
    held = true;
    return 0;
  }
  if (!disk.patchedWhileWaiting.empty()) {
    // Another run held the lock and patched the file meanwhile.
    entry->bytes = disk.patchedWhileWaiting;
    entry->modified = disk.now++;
    disk.patchedWhileWaiting.clear();
  }
  if (!disk.swapWhileWaiting.empty()) {
    // And the name was given to another file meanwhile (the disk's handles follow names).
    const std::string path = handleOf(handle)->path;
    disk.entries[path] = disk.entries.at(disk.swapWhileWaiting);
    disk.swapWhileWaiting.clear();
  }
  return 0;
}
ErrorCode writeAt(FileHandle handle, std::uint64_t offset, const std::uint8_t* data,
                  std::uint32_t count) {
  if (!call("writeAt " + std::to_string(offset) + " " + std::to_string(count))) {
    return fake::kInjectedError;
  }
  fake::DiskEntry* entry = fileOf(handle);
  if (entry == nullptr) return kBadHandle;
  if (entry->bytes.size() < offset + count) entry->bytes.resize(offset + count);
  std::memcpy(entry->bytes.data() + offset, data, count);
  entry->modified = world().disk.now++;
  return 0;
}
ErrorCode flushData(FileHandle handle) {
  if (!call("flushData")) return fake::kInjectedError;
  return fileOf(handle) != nullptr ? 0 : kBadHandle;
}
ErrorCode keepMode(FileHandle handle, std::uint32_t mode) {
  if (!call("keepMode " + std::to_string(mode))) return fake::kInjectedError;
  fake::DiskEntry* entry = fileOf(handle);
  if (entry == nullptr) return kBadHandle;
  entry->mode = mode;
  return 0;
}
ErrorCode setFolderAttributes(const char* path, std::uint32_t mode, FileTime accessed,
                              FileTime modified) {
  if (!call(std::string("setFolderAttributes ") + path)) return fake::kInjectedError;
  fake::DiskEntry* entry = entryOf(path);
  if (entry == nullptr) return kNotFound;
  entry->mode = mode;
  entry->accessed = accessed.seconds;
  entry->modified = modified.seconds;
  return 0;
}
ErrorCode removeFile(const char* path) {
  if (!call(std::string("removeFile ") + path)) return fake::kInjectedError;
  return world().disk.entries.erase(path) != 0 ? 0 : kNotFound;
}
ErrorCode removeEmptyFolder(const char* path) {
  if (!call(std::string("removeEmptyFolder ") + path)) return fake::kInjectedError;
  if (!folderExists(path)) return kNotFound;
  const std::string below = std::string(path) + "/";
  for (const auto& [name, entry] : world().disk.entries) {
    if (name.rfind(below, 0) == 0) return kNotEmpty;
  }
  world().disk.entries.erase(path);
  return 0;
}
ErrorCode makeFolder(const char* path) {
  if (!call(std::string("makeFolder ") + path)) return fake::kInjectedError;
  if (folderExists(path)) return 0;
  if (entryOf(path) != nullptr) return kExists;
  if (!folderExists(parentPath(path))) return kNotFound;
  fake::DiskEntry& entry = world().disk.entries[path];
  entry.folder = true;
  entry.mode = 0755;
  entry.owner = world().disk.processOwner;
  entry.group = world().disk.processGroup;
  return 0;
}
ErrorCode canonicalPath(const char* path, char* buffer, std::size_t capacity) {
  if (!call(std::string("canonicalPath ") + path)) return fake::kInjectedError;
  if (!folderExists(path) && entryOf(path) == nullptr) return kNotFound;
  std::snprintf(buffer, capacity, "%s", path);
  return 0;
}
ErrorCode listFolder(const char* path, void (*each)(void*, const char*, EntryKind), void* context) {
  if (!call(std::string("listFolder ") + path)) return fake::kInjectedError;
  if (!folderExists(path)) return kNotFound;
  const std::string folder = path;
  for (const auto& [name, entry] : world().disk.entries) {
    if (name.size() <= folder.size() + 1 || name.rfind(folder + "/", 0) != 0 ||
        name.find('/', folder.size() + 1) != std::string::npos) {
      continue;
    }
    EntryKind kind = entry.folder ? EntryKind::folder : EntryKind::file;
    if (!entry.linkTo.empty()) {
      kind = folderExists(entry.linkTo) ? EntryKind::linkToFolder : EntryKind::linkToFile;
    }
    each(context, name.c_str() + folder.size() + 1, kind);
  }
  return 0;
}
unsigned processorCount() { return 1; }
std::uint64_t physicalMemory() { return 0; }
std::uint64_t addressSpaceLimit() { return 0; }
std::uint32_t processId() { return 1; }
ErrorCode stdoutError() { return 0; }
bool stderrIsTerminal() { return false; }
unsigned stderrColumns() { return 80; }
void watchInterrupt() {}
bool interruptRequested() { return fake::world().interrupted; }
// Real threads, so that what runs on the workers and the helpers is tested as it runs in the
// tool; refused when the world says so.
bool startThread(std::thread& thread, void (*work)(void*), void* argument) {
  if (fake::world().refuseThreads) return false;
  thread = std::thread(work, argument);
  ++fake::started;
  return true;
}
// The fake has one processor, as a test would not know how many the machine has, yet lets the
// helpers go on it, so that their work is tested.
bool helpersPay() { return fake::world().helperThreads; }
void useHelperThreads(bool use) { fake::world().helperThreads = use; }

}  // namespace varnok::platform
