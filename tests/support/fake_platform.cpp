/*
 * Answers every platform call from one in-memory world: files are map entries, an open file is an
 * index into a list of handles, and a handle finds its bytes again by path at each use. Calls on
 * the disk first go through call(), which numbers and notes them, raises the interrupt and decides
 * on an injected failure, and only then touch the entries. Opening, closing, blocks, the key and
 * flushes also leave an event, a second record kept apart from the numbered calls. Tests call
 * reset(), set fields of world(), run the code and then read back the entries, calls, events and
 * output.
 */
#include "tests/support/fake_platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "platform/read_span.h"

namespace fake {
namespace {

// An open file: the path it was opened by (links resolved), followed by renames.
struct Handle {
  std::string path;
  bool open = false;
  bool exclusive = false;      // held against every other opener
  std::uint64_t position = 0;  // where a write at the file position goes
};

// A File's native number is an index here. Closed handles stay in place and new ones go to the
// end, so a number is not given twice between two resets.
std::vector<Handle> handles;
int allocations = 0;
// Text waits here until flushStdout(), so a test that reads world().out directly misses what was
// never flushed.
std::string pendingOut;       // standard output not yet flushed
std::atomic<int> started{0};  // the threads started
// The notes of calls and events, which a whole-file read's helper makes beside its starter.
std::mutex notes;

}  // namespace

// Takes the same mutex as call(), which is not recursive, so neither may be called while the other
// holds it.
void noteEvent(const std::string& event) {
  const std::lock_guard<std::mutex> hold(notes);
  world().events.push_back(event);
}

// Made at its first use, so it is ready even for code that runs before main().
World& world() {
  static World w;
  return w;
}

// Takes no lock and joins no thread: threads of the last run must have ended before it. File
// objects still open from that run must not be used after it, as their numbers will name new
// handles.
void reset() {
  world() = World{};
  handles.clear();
  allocations = 0;
  pendingOut.clear();
  started = 0;
}

int threadsStarted() { return started.load(); }

}  // namespace fake

namespace varnok::platform {

using fake::world;

namespace {

// The fake's error codes, each with its text (errorText()).
constexpr std::uint32_t kNotFound = 2, kBadHandle = 9, kExists = 17, kNotEmpty = 39;
constexpr std::uint32_t kLinkRefused = 40;  // a link where a file was asked for
constexpr std::uint32_t kSharing = 32;      // another opener holds the file
constexpr std::uint32_t kIsFolder = 21;     // a folder where a file was asked for
constexpr std::uint32_t kNotRegular = 1001;
constexpr std::uint32_t kFileEnded = 1002;

// An error that follows from the state of the fake disk, unlike injected(), which is the one a
// test asked for.
Error fail(std::uint32_t code) { return Error(code); }
Error injected() { return Error(fake::kInjectedError); }

// Counts the call, notes it, raises Ctrl+C before it when asked; false when it is to fail.
bool call(const std::string& what) {
  const std::lock_guard<std::mutex> hold(fake::notes);
  fake::Disk& disk = world().disk;
  disk.calls.push_back(what);
  // The call is noted before it is counted, so the first one is number 1 and the default 0 of
  // `interruptAt` and `failCall` matches none.
  const int number = static_cast<int>(disk.calls.size());
  if (number == disk.interruptAt) world().interrupted = true;
  // A match at position 0 means the note starts with the text. "write" thus stops both "write 8"
  // and "writeAt 0 8", while "write " stops only the first.
  if (!disk.failOn.empty() && what.rfind(disk.failOn, 0) == 0) {
    // Cleared at its first match, so a retry or a later cleanup with the same note goes through.
    disk.failOn.clear();
    return false;
  }
  return number != disk.failCall;
}

// "a/b.m4a" gives "a", "/b.m4a" gives "/", and a name without a slash gives ".". The last two
// count as folders without an entry of their own.
std::string parentPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Links are not followed: a link to a folder is not a folder here unless its own entry says so.
bool folderExists(const std::string& path) {
  if (path == "/" || path == ".") return true;
  const auto it = world().disk.entries.find(path);
  return it != world().disk.entries.end() && it->second.folder;
}

// The pointer stays good while other entries are added, since a std::map does not move its nodes;
// it ends when this entry is erased.
fake::DiskEntry* entryOf(const std::string& path) {
  const auto it = world().disk.entries.find(path);
  return it == world().disk.entries.end() ? nullptr : &it->second;
}

// The path a symbolic link leads to; any other path itself.
std::string resolved(const std::string& path) {
  // Follows one link only. A link to a path that does not exist still gives that path, and the
  // caller's lookup then fails with kNotFound.
  const fake::DiskEntry* entry = entryOf(path);
  return entry != nullptr && !entry->linkTo.empty() ? entry->linkTo : path;
}

// Null for a File that is not open, for a number past the list and for a handle already closed;
// callers turn that into kBadHandle.
fake::Handle* handleOf(const File& file) {
  if (!file.isOpen()) return nullptr;
  const auto index = static_cast<std::size_t>(file.native());
  if (index >= fake::handles.size() || !fake::handles[index].open) return nullptr;
  return &fake::handles[index];
}

// Looks the entry up by the handle's path each time, so a file removed while open gives null, and
// a file put under the same name is the one then read or written.
fake::DiskEntry* fileOf(const File& file) {
  fake::Handle* open = handleOf(file);
  return open == nullptr ? nullptr : entryOf(open->path);
}

// Callers pass the path with its link already resolved, since later lookups use it as it stands.
// The position starts at 0.
File openHandle(const std::string& path, bool exclusive) {
  fake::handles.push_back({path, true, exclusive, 0});
  ++world().disk.handlesOpen;
  return File(static_cast<std::intptr_t>(fake::handles.size() - 1));
}

// True when this run holds the file exclusively (a run of one file's input or output).
bool heldByRun(const std::string& path) {
  return std::any_of(fake::handles.begin(), fake::handles.end(), [&](const fake::Handle& h) {
    return h.open && h.exclusive && h.path == path;
  });
}

void statusOf(const fake::DiskEntry& entry, FileStatus& status) {
  // Not set back by reset(), so the numbers given here do not repeat from one test's world to the
  // next. The first is 1001.
  static std::uint64_t nextInode = 0;
  status = FileStatus{};
  status.kind = entry.folder   ? EntryKind::folder
                : entry.device ? EntryKind::other
                               : EntryKind::file;
  status.size = entry.bytes.size();
  status.links = 1;
  status.mode = entry.mode;
  status.owner = entry.owner;
  status.group = entry.group;
  status.accessed = {entry.accessed, 0};
  status.modified = {entry.modified, 0};
  status.device = 1;
  // The number is written back into the entry although the parameter is const, so that a second
  // status of the same file tells the same identity. A copy or a rename of the entry takes it
  // along.
  if (entry.inode == 0) const_cast<fake::DiskEntry&>(entry).inode = ++nextInode + 1000;
  status.inode = world().disk.unknownIdentity ? 0 : entry.inode;
}

// A shared opening ignores holders and accepts a folder; an exclusive one refuses both a folder
// and a file that another process or this run holds exclusively.
Error openToRead(const std::string& path, const OpenFlags& flags, File& file) {
  // Tested before call(), so this refusal takes no call number, though openFile() has already
  // noted its event.
  if (!flags.exclusive && world().readOpenError != 0) return fail(world().readOpenError);
  if (!call("open " + path)) return injected();
  const fake::DiskEntry* named = entryOf(path);
  // Looks at the name itself, before the link is resolved; after resolving there would be no link
  // left to refuse.
  if (!flags.followLink && named != nullptr && !named->linkTo.empty()) return fail(kLinkRefused);
  const fake::DiskEntry* entry = entryOf(resolved(path));
  if (entry == nullptr) return fail(kNotFound);
  if (flags.exclusive && entry->folder) return fail(kIsFolder);
  if (flags.exclusive && (entry->heldByOther || heldByRun(resolved(path)))) return fail(kSharing);
  file = openHandle(resolved(path), flags.exclusive);
  return {};
}

Error create(const std::string& path, const OpenFlags& flags, File& file) {
  if (!call("create " + path)) return injected();
  if (!folderExists(parentPath(path))) return fail(kNotFound);
  // The name is not resolved, so a link under it counts as existing even when it leads nowhere.
  if (entryOf(path) != nullptr) return fail(kExists);
  fake::DiskEntry& entry = world().disk.entries[path];
  // The mask takes the write bits from group and others: 0666 becomes 0644, and 0600 stays 0600.
  entry.mode = flags.mode & ~std::uint32_t{022};  // the user's mask
  entry.owner = world().disk.processOwner;
  entry.group = world().disk.processGroup;
  // Both times get the same second and the clock moves once: with `now` at 1000 both are 1000 and
  // the next change gets 1001.
  entry.modified = entry.accessed = world().disk.now++;
  file = openHandle(path, flags.exclusive);
  return {};
}

Error replace(const std::string& path, File& file) {
  if (!call("replace " + path)) return injected();
  const fake::DiskEntry* entry = entryOf(path);
  // Comes before the entry is emptied, so a refused replacement leaves the old bytes whole.
  if (heldByRun(path) || (entry != nullptr && entry->heldByOther)) return fail(kSharing);
  if (entry == nullptr && !folderExists(parentPath(path))) return fail(kNotFound);
  // Finds the old entry or makes a new one. An old file keeps its mode, owner and identity and
  // loses only its bytes; a new one has the defaults of DiskEntry.
  fake::DiskEntry& emptied = world().disk.entries[path];
  emptied.bytes.clear();
  emptied.modified = world().disk.now++;
  file = openHandle(path, true);
  return {};
}

Error patch(const std::string& path, const FileStatus& planned, File& file) {
  if (!call("patch " + path)) return injected();
  fake::Disk& disk = world().disk;
  if (!disk.swapBeforePatch.empty()) {
    // Another program puts another file under the name just as the patch opens it.
    disk.entries[path] = disk.entries.at(disk.swapBeforePatch);
    disk.swapBeforePatch.clear();
  }
  fake::DiskEntry* entry = entryOf(resolved(path));
  if (entry == nullptr) return fail(kNotFound);
  FileStatus now;
  // Taken after the swap above, so the comparison sees the file that is under the name now and not
  // the one the plan was made for.
  statusOf(*entry, now);
  // The disk knows no permission: the real layers make a read-only file writable for the
  // handle alone and the file read-only again before they return.
  if (isPlannedFile(now, planned)) file = openHandle(resolved(path), false);
  // Another file than the planned one is no error: `file` stays closed and openFile() returns it
  // so. A caller must ask isOpen() as well as look for an error.
  return {};
}

const char* nameOf(Disposition disposition) {
  switch (disposition) {
    case Disposition::read:
      return "open ";
    case Disposition::createNew:
      return "create ";
    case Disposition::replace:
      return "replace ";
    case Disposition::patch:
      return "patch ";
  }
  return "";
}

}  // namespace

void startProcess() {}

Expected<File> openFile(const char* path, Disposition disposition, const OpenFlags& flags) {
  // Noted before the attempt, so a failed opening leaves an event too. It has the path as given,
  // while the close event has the path the link led to.
  fake::noteEvent(nameOf(disposition) + std::string(path));
  File file;
  Error code;
  switch (disposition) {
    case Disposition::read:
      code = openToRead(path, flags, file);
      break;
    case Disposition::createNew:
      code = create(path, flags, file);
      break;
    case Disposition::replace:
      code = replace(path, file);
      break;
    case Disposition::patch:
      // A patch needs the status it was planned on; without one nothing is opened and no call is
      // counted.
      code = flags.planned != nullptr ? patch(path, *flags.planned, file) : fail(kBadHandle);
      break;
  }
  if (code) return code;
  return file;
}

Error File::close() {
  if (!isOpen()) return {};
  // The number is taken out first, so a second close() finds the File not open and does nothing,
  // even when the first one reported a failure.
  const auto index = static_cast<std::size_t>(std::exchange(native_, kNone));
  if (index >= fake::handles.size() || !fake::handles[index].open) return fail(kBadHandle);
  fake::Handle& handle = fake::handles[index];
  handle.open = false;
  --world().disk.handlesOpen;
  fake::noteEvent("close " + handle.path);
  // The file is closed whatever the close says, as on the systems.
  return call("close") ? Error() : injected();
}

Expected<FileStatus> fileStatus(const File& file) {
  if (!call("status")) return injected();
  const fake::DiskEntry* entry = fileOf(file);
  if (entry == nullptr) return fail(kBadHandle);
  FileStatus status;
  statusOf(*entry, status);
  // Any value from 0 up replaces the size, so a test can make the status disagree with the bytes
  // that readAt() finds.
  if (world().reportedSize >= 0) status.size = static_cast<std::uint64_t>(world().reportedSize);
  return status;
}

Error notRegularFile() { return fail(kNotRegular); }

Error fileEndedError() { return fail(kFileEnded); }

Expected<std::uint32_t> readAt(const File& file, std::uint64_t offset, std::uint8_t* buffer,
                               std::uint32_t count) {
  if (!call("readAt " + std::to_string(offset) + " " + std::to_string(count))) return injected();
  const fake::DiskEntry* entry = fileOf(file);
  if (entry == nullptr) return fail(kBadHandle);
  std::uint32_t done = 0;
  // Keeps the subtraction from wrapping below zero. With 10 bytes, offset 8 and count 4, `done` is
  // 2; at offset 10 or beyond it is 0, which is no error.
  if (offset < entry->bytes.size()) {
    done = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, entry->bytes.size() - offset));
  }
  // Compares the limit with what the file can give, not with `count`: with a limit of 3, a request
  // for 10 bytes of a 2-byte file still succeeds.
  const bool limited = world().readLimit >= 0 && done > world().readLimit;
  if (limited) done = static_cast<std::uint32_t>(world().readLimit);
  if (done > 0) std::memcpy(buffer, entry->bytes.data() + offset, done);
  // The bytes up to the limit are in the buffer by now, but the caller gets only the error and not
  // their number.
  if (limited) return injected();
  return done;
}

Error writeAll(const File& file, const std::uint8_t* data, std::uint32_t count,
               std::uint64_t offset) {
  const bool atPosition = offset == kAtPosition;
  const std::string note = atPosition
                               ? "write " + std::to_string(count)
                               : "writeAt " + std::to_string(offset) + " " + std::to_string(count);
  if (!call(note)) return injected();
  fake::Handle* handle = handleOf(file);
  fake::DiskEntry* entry = fileOf(file);
  // Covers `handle` too: without an open handle fileOf() finds no entry, so the handle is not null
  // below.
  if (entry == nullptr) return fail(kBadHandle);
  const std::uint64_t at = atPosition ? handle->position : offset;
  std::uint32_t n = count;
  if (world().writeLimit >= 0 && n > world().writeLimit) {
    n = static_cast<std::uint32_t>(world().writeLimit);
  }
  // Grows the file and fills a gap with zeros: 2 bytes written at offset 8 of a 4-byte file make
  // it 10 bytes long, with zeros at 4 to 7. It does not shorten a longer file.
  if (entry->bytes.size() < at + n) entry->bytes.resize(at + n);
  if (n > 0) std::memcpy(entry->bytes.data() + at, data, n);
  // Only writes at the position move it, and by the bytes really written; a write at an offset
  // leaves it where it was.
  if (atPosition) handle->position += n;
  entry->modified = world().disk.now++;
  // A write cut by the limit has already changed the file and its time when it fails, so the
  // caller must reckon with part of its data on the disk.
  return n < count ? injected() : Error();
}

Error flush(const File& file, Flush what) {
  // Writes reach the entry at once, so there is nothing to move here; the note lets a test check
  // which flush came and where in the order.
  if (!call(what == Flush::all ? "flush all" : "flush data")) return injected();
  return fileOf(file) != nullptr ? Error() : fail(kBadHandle);
}

Error setMode(const File& file, std::uint32_t mode) {
  if (!call("setMode " + std::to_string(mode))) return injected();
  fake::DiskEntry* entry = fileOf(file);
  if (entry == nullptr) return fail(kBadHandle);
  entry->mode = mode;
  return {};
}

Error setTimes(const File& file, FileTime accessed, FileTime modified) {
  if (!call("setTimes")) return injected();
  fake::DiskEntry* entry = fileOf(file);
  if (entry == nullptr) return fail(kBadHandle);
  // Only whole seconds are kept; statusOf() gives the times back with 0 for the smaller part. The
  // disk's clock does not move.
  entry->accessed = accessed.seconds;
  entry->modified = modified.seconds;
  return {};
}

Error restoreMode(const File& file, std::uint32_t mode) {
  // Does the same as setMode() but under a note of its own, so a test can fail one or tell them
  // apart.
  if (!call("restoreMode " + std::to_string(mode))) return injected();
  fake::DiskEntry* entry = fileOf(file);
  if (entry == nullptr) return fail(kBadHandle);
  entry->mode = mode;
  return {};
}

Expected<bool> lockForPatch(const File& file) {
  if (!call("lockForPatch")) return injected();
  fake::DiskEntry* entry = fileOf(file);
  if (entry == nullptr) return fail(kBadHandle);
  fake::Disk& disk = world().disk;
  // True means that another run still has the lock. The changes set for the wait are then neither
  // made nor cleared.
  if (disk.lockHeld) return true;
  if (!disk.patchedWhileWaiting.empty()) {
    // Another run held the lock and patched the file meanwhile.
    entry->bytes = disk.patchedWhileWaiting;
    entry->modified = disk.now++;
    disk.patchedWhileWaiting.clear();
  }
  if (!disk.swapWhileWaiting.empty()) {
    // And the name was given to another file meanwhile (the disk's handles follow names).
    const std::string path = handleOf(file)->path;
    // The source path must have an entry, or at() throws. The handle keeps its path, so from here
    // on this File reads and writes the other file.
    disk.entries[path] = disk.entries.at(disk.swapWhileWaiting);
    disk.swapWhileWaiting.clear();
  }
  return false;
}

TimeGranularity timeGranularity(const File& /*file*/) {
  return {world().disk.granularityNanoseconds, world().disk.localTime};
}

void errorText(Error error, char* buffer, std::size_t capacity) {
  const char* text = nullptr;
  switch (error.code()) {
    case kNotFound:
      text = "No such file or directory";
      break;
    case kExists:
      text = "File exists";
      break;
    case kSharing:
      text = "The file is in use by another process";
      break;
    case kNotRegular:
      text = "Not a regular file";
      break;
    case kFileEnded:
      text = "The file ended before all of it was read";
      break;
    case fake::kInjectedError:
      text = "Injected failure";
      break;
    default:
      break;
  }
  if (text != nullptr) {
    std::snprintf(buffer, capacity, "%s", text);
  } else {
    // Codes without a text above show their number: kLinkRefused gives "fake error 40".
    std::snprintf(buffer, capacity, "fake error %u", static_cast<unsigned>(error.code()));
  }
}

bool isNotFound(Error error) { return error.code() == kNotFound; }
bool isExists(Error error) { return error.code() == kExists; }
bool isNotDownloaded(Error error) { return error.code() == fake::kNotDownloaded; }

std::uint8_t* allocateBlock(std::uint32_t size) {
  ++fake::allocations;
  // A failed allocation uses up its number as well: when number 2 fails, the next block is number
  // 3.
  if (fake::allocations == world().failAllocation) {
    fake::noteEvent("allocate failed");
    return nullptr;
  }
  fake::noteEvent("allocate " + std::to_string(fake::allocations));
  // Each block remembers its number, for the release event.
  auto* block = new std::uint8_t[size + sizeof(int)];
  // The number lies in front of the block the caller sees: for 10 bytes and a 4-byte int, 14 are
  // allocated and the caller's start at the fifth. It is copied with memcpy because a byte array
  // promises no alignment for an int.
  std::memcpy(block, &fake::allocations, sizeof(int));
  return block + sizeof(int);
}

void prepareToFill(std::uint8_t* block, std::uint32_t /*size*/, Helper /*helper*/) {
  int number = 0;
  // Steps back from the caller's pointer, so `block` must be exactly what allocateBlock()
  // returned, neither null nor a place inside it.
  std::memcpy(&number, block - sizeof(int), sizeof(int));
  fake::noteEvent("prepare " + std::to_string(number));
}

void releaseBlock(std::uint8_t* block, std::uint32_t /*size*/) {
  int number = 0;
  std::memcpy(&number, block - sizeof(int), sizeof(int));
  fake::noteEvent("release " + std::to_string(number));
  // The allocation began before the caller's block, and delete[] needs that first address.
  delete[](block - sizeof(int));
}

void closingPause() {}

KeyText readKeyNoEcho() {
  fake::noteEvent("key");
  KeyText key;
  if (world().key != 0) {
    key.bytes[0] = static_cast<char>(world().key);
    key.length = 1;
  }
  return key;
}

void writeStdout(const char* text, std::size_t length) { fake::pendingOut.append(text, length); }

void flushStdout() {
  world().out += fake::pendingOut;
  world().stream += fake::pendingOut;
  fake::pendingOut.clear();
  // Noted even when nothing was waiting.
  fake::noteEvent("flush");
}

void writeStderr(const char* text, std::size_t length) {
  // Brings waiting output into `stream` before the error text, which keeps the two in the order
  // they were written. It also leaves a "flush" event.
  flushStdout();
  world().err.append(text, length);
  world().stream.append(text, length);
}

// Paths as on POSIX, with '/' between names.
bool isPathSeparator(char c) { return c == '/'; }
char pathSeparator() { return '/'; }
std::size_t rootLength(const char* path, std::size_t length) {
  return length > 0 && path[0] == '/' ? 1 : 0;
}
Error fullPath(const char* path, char* buffer, std::size_t capacity) {
  // The path is taken as already full. One too long for the buffer is cut and no error is given.
  std::snprintf(buffer, capacity, "%s", path);
  return {};
}
Error expandPath(const char* path, void (*each)(void*, const char*, const char*), void* context) {
  // No wildcards: `each` gets the path once, whether or not it exists.
  each(context, path, path);
  return {};
}

Error pathStatus(const char* path, FileStatus& status) {
  if (!call(std::string("pathStatus ") + path)) return injected();
  const fake::DiskEntry* entry = entryOf(path);
  // Follows one link, so the status is that of its target; a link to nothing ends in kNotFound.
  if (entry != nullptr && !entry->linkTo.empty()) entry = entryOf(entry->linkTo);
  if (entry == nullptr) return fail(kNotFound);
  statusOf(*entry, status);
  return {};
}

Error renameNoReplace(const char* from, const char* to) {
  if (!call(std::string("renameNoReplace ") + from + " " + to)) return injected();
  fake::DiskEntry* entry = entryOf(from);
  if (entry == nullptr || !folderExists(parentPath(to))) return fail(kNotFound);
  if (entryOf(to) != nullptr) return fail(kExists);
  // Adding the new name does not disturb `entry`, so the copy can be made before the old name is
  // erased. Bytes, mode, times and identity move with it.
  world().disk.entries[to] = *entry;
  world().disk.entries.erase(from);
  // Handles find their file by path, so without this an open file would be lost to its File after
  // the rename.
  for (fake::Handle& open : fake::handles) {
    if (open.path == from) open.path = to;
  }
  return {};
}
Error renameReplace(const char* from, const char* to) {
  if (!call(std::string("renameReplace ") + from + " " + to)) return injected();
  fake::DiskEntry* entry = entryOf(from);
  if (entry == nullptr || !folderExists(parentPath(to))) return fail(kNotFound);
  // Takes the place of the whole target entry, its mode, owner and identity included. A handle
  // open on the old target sees the new file from now on.
  world().disk.entries[to] = *entry;
  world().disk.entries.erase(from);
  for (fake::Handle& open : fake::handles) {
    if (open.path == from) open.path = to;
  }
  return {};
}
Error setFolderAttributes(const char* path, std::uint32_t mode, FileTime accessed,
                          FileTime modified) {
  if (!call(std::string("setFolderAttributes ") + path)) return injected();
  fake::DiskEntry* entry = entryOf(path);
  if (entry == nullptr) return fail(kNotFound);
  entry->mode = mode;
  entry->accessed = accessed.seconds;
  entry->modified = modified.seconds;
  return {};
}
Error removeFile(const char* path) {
  if (!call(std::string("removeFile ") + path)) return injected();
  return world().disk.entries.erase(path) != 0 ? Error() : fail(kNotFound);
}
Error removeEmptyFolder(const char* path) {
  if (!call(std::string("removeEmptyFolder ") + path)) return injected();
  if (!folderExists(path)) return fail(kNotFound);
  // The slash at the end keeps neighbours out: "a/bc" does not make "a/b" count as full, but
  // "a/b/c" does.
  const std::string below = std::string(path) + "/";
  for (const auto& [name, entry] : world().disk.entries) {
    if (name.rfind(below, 0) == 0) return fail(kNotEmpty);
  }
  world().disk.entries.erase(path);
  return {};
}
Error makeFolder(const char* path) {
  if (!call(std::string("makeFolder ") + path)) return injected();
  // An existing folder is a success and keeps its mode and owner. A missing one is made one level
  // at a time, as its parent must exist.
  if (folderExists(path)) return {};
  if (entryOf(path) != nullptr) return fail(kExists);
  if (!folderExists(parentPath(path))) return fail(kNotFound);
  fake::DiskEntry& entry = world().disk.entries[path];
  entry.folder = true;
  entry.mode = 0755;
  entry.owner = world().disk.processOwner;
  entry.group = world().disk.processGroup;
  return {};
}
Error canonicalPath(const char* path, char* buffer, std::size_t capacity) {
  if (!call(std::string("canonicalPath ") + path)) return injected();
  // Only tests that the path exists; the text goes back unchanged and a link is not resolved.
  if (!folderExists(path) && entryOf(path) == nullptr) return fail(kNotFound);
  std::snprintf(buffer, capacity, "%s", path);
  return {};
}
Error listFolder(const char* path, void (*each)(void*, const char*, EntryKind), void* context) {
  if (!call(std::string("listFolder ") + path)) return injected();
  if (!folderExists(path)) return fail(kNotFound);
  const std::string folder = path;
  for (const auto& [name, entry] : world().disk.entries) {
    // Keeps direct children only. For "music", "music/a.m4a" passes, "music/x/b.m4a" has a further
    // slash and "musical/c.m4a" lacks the "music/" at its start.
    if (name.size() <= folder.size() + 1 || name.rfind(folder + "/", 0) != 0 ||
        name.find('/', folder.size() + 1) != std::string::npos) {
      continue;
    }
    // A device is listed as a file; its real kind shows only in its status.
    EntryKind kind = entry.folder ? EntryKind::folder : EntryKind::file;
    if (!entry.linkTo.empty()) {
      kind = folderExists(entry.linkTo) ? EntryKind::linkToFolder : EntryKind::linkToFile;
    }
    // Gives the name without the folder, in the map's order, which is sorted by path. The pointer
    // is into the map's key and the loop goes on afterwards, so `each` must not remove this entry.
    each(context, name.c_str() + folder.size() + 1, kind);
  }
  return {};
}
unsigned processorCount() { return 1; }
std::uint64_t physicalMemory() { return 0; }
std::uint64_t addressSpaceLimit() { return 0; }
std::uint32_t processId() { return 1; }
Error stdoutError() { return {}; }
bool stderrIsTerminal() { return false; }
unsigned stderrColumns() { return 80; }
void watchInterrupt() {}
bool interruptRequested() { return fake::world().interrupted; }
bool processMayRun(std::uint32_t id) {
  // This process counts as running without being in the set.
  return id == processId() || world().disk.running.count(id) != 0;
}
// Real threads, so that what runs on the workers and the helpers is tested as it runs in the
// tool; refused when the world says so.
bool startThread(std::thread& thread, void (*work)(void*), void* argument) {
  if (fake::world().refuseThreads) return false;
  // The caller must join the thread before `thread` goes away and keep `argument` alive until
  // then.
  thread = std::thread(work, argument);
  ++fake::started;
  return true;
}
bool helperPays(Helper helper) { return helper != Helper::never && fake::world().helperThreads; }

}  // namespace varnok::platform

std::string fake::takeOutput() {
  varnok::platform::flushStdout();
  std::string text = world().out;
  // Empties only `out`; `stream` still holds the text, so the order of output and errors can be
  // checked afterwards.
  world().out.clear();
  return text;
}
