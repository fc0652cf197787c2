// The only operating-system-facing declarations of the tool. platform/posix/ and
// platform/windows/ implement them for the real program; the in-memory tests link a fake in
// their place (tests/support/fake_platform.*).
//
// Every call that can fail gives its failure as its result: an Error, or an Expected that
// holds either the value asked for or the Error. No error is recorded beside the calls, so any
// number of threads may use the layer at once, each on its own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

namespace varnok::platform {

// What a call that can fail gives: the system's code of its failure (errno on POSIX,
// GetLastError() on Windows, or one of the layer's own), or none. True when it is a failure,
// as std::error_code is; errorText() gives its text.
class [[nodiscard]] Error {
 public:
  constexpr Error() = default;
  constexpr explicit Error(std::uint32_t code) : code_(code) {}
  constexpr bool failed() const { return code_ != 0; }
  constexpr explicit operator bool() const { return code_ != 0; }
  constexpr std::uint32_t code() const { return code_; }
  friend constexpr bool operator==(Error, Error) = default;

 private:
  std::uint32_t code_ = 0;
};

// Either the value that a call gives or its failure. The value is there only when ok(); after
// a failure it is T's default (for a File: one that holds none).
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}  // a value: a success
  Expected(Error error) : error_(error) {}         // a failure
  bool ok() const { return !error_.failed(); }
  Error error() const { return error_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error error_;
};

// An open file, closed when it goes: a file descriptor on POSIX, a HANDLE on Windows. Moved,
// never copied; a File moved from, closed, or made by default holds none.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      static_cast<void>(close());
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // The close of a file whose close no one needs to hear of: one only read, or one given up.
  ~File() { static_cast<void>(close()); }

  bool isOpen() const { return native_ != kNone; }
  std::intptr_t native() const { return native_; }

  // Closes the file now and answers whether the system kept what was written to it: a file
  // system may report a failed write only here (a network or quota file system). The file is
  // closed either way; a File that holds none gives no error.
  Error close();

 private:
  static constexpr std::intptr_t kNone = -1;  // also INVALID_HANDLE_VALUE
  std::intptr_t native_ = kNone;
};

// Called once at the start of the process, before anything else here. A standard stream
// that is closed is opened on the null device, so no file of the run takes its place.
void startProcess();

enum class EntryKind { file, folder, linkToFile, linkToFolder, other };

// A file time as the system keeps it: seconds and nanoseconds since the system's epoch.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct FileStatus {
  EntryKind kind = EntryKind::other;  // file, folder or other: a link is followed
  std::uint64_t size = 0;
  std::uint64_t links = 0;  // names of the file (hard links)
  std::uint32_t mode = 0;   // permission bits
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  FileTime accessed;
  FileTime modified;
  // The file's identity: the device and inode (on Windows the volume and the file ID, whose
  // upper 64 bits are in `inodeHigh`). All of them 0 when the system could not tell.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t inodeHigh = 0;
};

// ---- Files: the one-file forms' input and output, and the files of library runs ---------
//
// One way to open a file, by what the opening is for:
// - read: an existing file, for reading. Never blocks, also on a FIFO or device; fileStatus()
//   then tells what it is. Shared with other readers and writers unless `exclusive`.
// - createNew: a file made here for writing, only if no file of that name exists (isExists()
//   of the result when one does), with the permission bits `mode` as the user's mask allows.
// - replace: the file of that name, made if there is none, for writing and emptied: the
//   one-file forms' output, always held as `exclusive` holds a file, and refused with a
//   sharing violation when anyone holds it (this run's input included) or when standard
//   output or standard error writes to it, before anything is emptied.
// - patch: the existing file for reading and writing in place, never emptied, given only when
//   it is the file that `planned` was read from (isPlannedFile()): otherwise a File that
//   holds none, without an error, and nothing of any file changed. The file is proven
//   through the very handle that is then written, so that a name swapped meanwhile (for a
//   link to another file) changes nothing. A read-only file that the caller owns is made
//   writable through a handle proven to be that file, a writing handle is opened from that
//   handle (never from the name), and the file is made read-only again at once: access is
//   checked at the opening, so the handle keeps writing while the file, should the run be
//   killed, stays read-only. On Windows the handle shares with readers only, keeping every
//   other writer out.
enum class Disposition { read, createNew, replace, patch };

struct OpenFlags {
  // read: false refuses a symbolic link as the last name (the system's "too many levels of
  // symbolic links") rather than following it: a name that a folder listing gave as a file
  // opens only that file, should another user of a shared folder put a link to some other
  // file in its place meanwhile. On Windows, where making a symbolic link takes a privilege,
  // a link is followed either way.
  bool followLink = true;
  // The one-file forms' hold on their input and output, from the open to the close: any
  // second opener (another run, or this run's output naming its input by whatever path) is
  // refused with a sharing violation. The path is taken as typed (on Windows a short one goes
  // to the system as it stands, device names included), nobody holding the file is waited
  // for, a read refuses a directory, and a new file that could not be held is removed again.
  // Without it, on Windows, a path is made absolute in the "\\?\" form, a program that holds
  // the file for a moment is waited for, a placeholder of a cloud file is refused
  // (isNotDownloaded()) rather than read, and a new file is hidden while its name starts
  // with '.' and read-only when `mode` has no write bit.
  bool exclusive = false;
  std::uint32_t mode = 0666;            // createNew, not held (a held file takes 0666)
  const FileStatus* planned = nullptr;  // patch: the status of the file as it was read
};

Expected<File> openFile(const char* path, Disposition disposition, const OpenFlags& flags = {});

// The status of the open file. On Windows a device or a pipe is EntryKind::other, with
// nothing else told of it.
Expected<FileStatus> fileStatus(const File& file);

// The error that the one-file forms give for an input that is not a regular file (a FIFO, a
// device): the layer's own on POSIX, the system's "incorrect function" on Windows.
Error notRegularFile();

// Reads up to `count` bytes from file offset `offset` into `buffer`, in as many calls as it
// takes, leaving the file position alone: two threads may read two parts of one file at once.
// The bytes read, fewer than `count` only when the file ended. On Windows a range that
// another program has locked is waited for.
Expected<std::uint32_t> readAt(const File& file, std::uint64_t offset, std::uint8_t* buffer,
                               std::uint32_t count);

// Whether one file's work may take a helper thread beside its own: never (a library run,
// whose workers keep the processors busy themselves), or where the process may use two
// processors or more (a run of one file; on one processor a helper would only take turns
// with the thread that started it). Every helper (the far half of a large copy or read, the
// readying of a large block) is taken only where its caller allows one.
enum class Helper { never, ifProcessors };

// True when a helper thread beside the one doing a file's work may pay: `helper` allows one
// and, for Helper::ifProcessors, the process may use two processors or more (asked of the
// system once, the first time it matters).
bool helperPays(Helper helper);

// The first `count` bytes of the file, read into `buffer` in as many calls as it takes: a
// large read in two halves at once, the far one on a helper thread where `helper` allows one
// and one can be had. The file ending before them is an error.
Error readWhole(const File& file, std::uint8_t* buffer, std::uint32_t count, Helper helper);

// Writes all `count` bytes at file offset `offset`, leaving the file position alone, or at
// the file position (kAtPosition), in as many calls as it takes. A call that takes nothing
// is the device's being full. At an offset, on Windows, a range that another program has
// locked is waited for, also after Ctrl+C: a patch under way is finished.
inline constexpr std::uint64_t kAtPosition = ~std::uint64_t{0};
Error writeAll(const File& file, const std::uint8_t* data, std::uint32_t count,
               std::uint64_t offset = kAtPosition);

// Waits until the file's data and its size are on the disk (Flush::data), or all that the
// system keeps of the file, its times included (Flush::all).
enum class Flush { data, all };
Error flush(const File& file, Flush what);

// The patch's lock on a file opened to patch: an open-file-description write lock on POSIX
// (`F_OFD_SETLK`), released by the file's close. Another run that patches the file holds it
// for a few milliseconds; it is waited for, at most kPatchLockWait milliseconds, and the
// answer is true when it was still held then. A file system without such locks patches
// without one. On Windows the patch's sharing keeps every other writer out already: nothing
// here. No lock binds a program that takes none (a tagger): the bytes are compared again
// before each batch of writes instead.
Expected<bool> lockForPatch(const File& file);
inline constexpr unsigned kPatchLockWait = 10000;

Error setMode(const File& file, std::uint32_t mode);
Error setTimes(const File& file, FileTime accessed, FileTime modified);

// Puts the permission bits `mode` back on the open file where they differ now (a write
// cleared its set-user and set-group bits); on Windows sets the read-only attribute again
// when `mode` has no write bit, leaving every other attribute.
Error restoreMode(const File& file, std::uint32_t mode);

// A heap block of `size` bytes, nullptr when there is no memory. A block of 0 bytes is a
// real, releasable pointer.
std::uint8_t* allocateBlock(std::uint32_t size);
// Tells the layer that the whole block is about to be written (read into or copied into), so
// that it may make its memory ready meanwhile, on a helper thread where `helper` allows one.
// The block's contents are never changed by it.
void prepareToFill(std::uint8_t* block, std::uint32_t size, Helper helper);
void releaseBlock(std::uint8_t* block, std::uint32_t size);

// Starts `work(argument)` on a new thread held in `thread` (which holds none before), which
// the caller joins: the workers of a library run and the helpers that take part of one file's
// work (Helper). On POSIX the thread starts with every signal blocked, so that signals reach the
// main thread only, and with a stack of 512 KiB where the C library lets the default be set; on
// Windows it starts as the system starts any thread. False, and nothing started, when the
// system has no thread to give: the caller then does the work itself.
[[nodiscard]] bool startThread(std::thread& thread, void (*work)(void*), void* argument);
// The same, running `(object.*Run)()`.
template <auto Run, class T>
[[nodiscard]] bool startThread(std::thread& thread, T& object) {
  return startThread(
      thread, [](void* argument) { (static_cast<T*>(argument)->*Run)(); }, &object);
}

// The bytes of the character one key press gives: UTF-8 where the terminal gives UTF-8
// (a character beyond ASCII whole), otherwise the key's first byte.
struct KeyText {
  char bytes[4] = {};
  std::size_t length = 0;  // 0: no terminal, or no character
};

// One key press read from the terminal itself, never from standard input: no echo, no
// waiting for Enter, Ctrl+C an ordinary character. No key (length 0) where no one can press
// one: on Windows, a console whose window is not on the screen (a scheduled task, a program
// started hidden or with no window). What else the key sent (the rest of an
// arrow key's escape sequence) is read and dropped. The terminal's mode is restored on
// every path, also when a signal ends the run.
KeyText readKeyNoEcho();

// The last step of a run of one file: where the system opened a console window for this run
// alone and that window is on the screen (a double click, a file dropped on the program),
// waits for a key, so that the result can be read before the window closes with the run.
// Nothing on POSIX, where the terminal outlives the program. A library run never waits: it
// may run where no one watches.
void closingPause();

// Standard output: written at once when it is a terminal, buffered otherwise.
void writeStdout(const char* text, std::size_t length);
void flushStdout();
// Standard error; standard output is flushed first, so the two streams keep their order.
void writeStderr(const char* text, std::size_t length);

}  // namespace varnok::platform

// ---- Library runs: many files at once (varnok --check / --into / --in-place) --------------
//
// What a library run needs from the system beyond the calls above; errorText() and isExists()
// serve the one-file forms as well. Paths are UTF-8 (any bytes on POSIX) with '/' between
// names, or on Windows either separator.

namespace varnok::platform {

// True for a character that separates the names of a path: '/', and '\\' on Windows too.
bool isPathSeparator(char c);
// The separator that the run puts between the names it joins: '/', and '\\' on Windows.
char pathSeparator();

// The length of the path's root: the start that names where the path begins rather than a
// folder in it, above which there is no parent: "/" on POSIX; on Windows "C:\", "C:" (the
// drive's current folder), "\" (the current drive's root), "\\server\share\", "\\?\C:\" and
// "\\?\UNC\server\share\" (each with or without its last separator). 0 for a relative path.
std::size_t rootLength(const char* path, std::size_t length);

// `path` in the form that every later call should be given, written to `buffer` with its
// terminator: on Windows made absolute (against the current folder of its drive) in the
// "\\?\" form, in which the system takes each name as it stands, so that a name appended from
// a folder listing ("R.E.M.", "Trail ", "aux.m4a") reaches the file it was listed for. On
// POSIX the path as it is.
Error fullPath(const char* path, char* buffer, std::size_t capacity);
// Room for any path the system takes, with its terminator (on Windows 32767 UTF-16 units, up
// to 3 bytes each in UTF-8).
inline constexpr std::size_t kPathCapacity = std::size_t{1} << 17;

// What a PATH argument of a library run names, given to `each` as it is shown (the argument
// as typed) and in fullPath()'s form. Where the shell leaves wildcards to the program
// (Windows: '*' or '?' in the last name), each entry the last name matches, "." and ".."
// excepted, in name order (bytes), shown as the argument with its last name replaced; a
// pattern that matches nothing is the system's "file not found" and calls nothing. On POSIX,
// where the shell has expanded them, the argument itself.
Error expandPath(const char* path, void (*each)(void* context, const char* shown, const char* full),
                 void* context);
// The same, with `each(shown, full)`: a callable (a lambda) for each path.
template <class Each>
Error expandPath(const char* path, Each& each) {
  return expandPath(
      path,
      [](void* callable, const char* shown, const char* full) {
        (*static_cast<Each*>(callable))(shown, full);
      },
      &each);
}

// The system's text for `code`, without a line break, cut to fit `capacity` (terminator
// included).
void errorText(Error code, char* buffer, std::size_t capacity);
// True for the error of a name that does not exist (nor the folder it would be in).
bool isNotFound(Error code);
// True for the error of an exclusive creation that found a file of that name.
bool isExists(Error code);
// True for the error of a file whose data is not on this computer: a cloud file's placeholder
// (OneDrive and the like), which openFile() refuses to read rather than download it.
bool isNotDownloaded(Error code);

// True when the two statuses are of one file. An identity the system could not tell (a zero
// file ID) never makes two files one.
constexpr bool isSameFile(const FileStatus& a, const FileStatus& b) {
  return (a.inode != 0 || a.inodeHigh != 0) && a.device == b.device && a.inode == b.inode &&
         a.inodeHigh == b.inodeHigh;
}

// Calls `each(context, name, kind)` for every entry of the folder `path` but "." and "..", in
// no particular order. Symbolic links are reported as links and never followed into; a
// link is linkToFolder when its target is a folder, else linkToFile (also when its target
// cannot be reached).
Error listFolder(const char* path, void (*each)(void* context, const char* name, EntryKind kind),
                 void* context);
// The same, with `each(name, kind)`: a callable (a lambda) for each entry.
template <class Each>
Error listFolder(const char* path, Each& each) {
  return listFolder(
      path,
      [](void* callable, const char* name, EntryKind kind) {
        (*static_cast<Each*>(callable))(name, kind);
      },
      &each);
}

// The status of what `path` names, following symbolic links.
Error pathStatus(const char* path, FileStatus& status);

// Renames `from` to `to` only if no file of that name exists (isExists() of the result when
// one does): a file `to` is never replaced, and a reader never sees `to` half written. On a
// file system that has neither a rename that replaces nothing nor a second name for a file
// (FUSE exFAT), `to` is first reserved by an exclusive creation and `from` then renamed over
// that reservation: a crash between the two leaves an empty file under `to`.
Error renameNoReplace(const char* from, const char* to);

// Renames `from` to `to`, replacing the file `to` in one step: a reader of `to` finds the old
// file or the new one, never neither and never a part.
Error renameReplace(const char* from, const char* to);

// How finely a file system keeps modification times: the step it keeps them in, and whether
// it keeps them in local time (FAT), which a change to or from daylight-saving time shifts by
// exactly an hour.
struct TimeGranularity {
  std::uint32_t nanoseconds = 1;
  bool localTime = false;
};

// The granularity of the file system that holds the open file, as its type tells:
// FAT 2 s in local time, exFAT 10 ms, HFS+ 1 s, NTFS and ReFS 100 ns. 1 ns for any other
// (ext4, FUSE, a network share), whose times may still be coarser: a caller learns that from
// a time the file system kept.
TimeGranularity timeGranularity(const File& file);

// False when the process `id` has ended, or is known to be another program than this one (its
// number given to a new process since); true while it may still be a run of this program.
bool processMayRun(std::uint32_t id);

// True when `now`, the status of a file just opened by name, is of the file `planned` was
// read from: the same identity or, where the system tells no identity for either (a file ID
// of 0: some network and virtual-machine shares, FUSE mounts), the same volume, size and
// modification time, and a regular file either way.
constexpr bool isPlannedFile(const FileStatus& now, const FileStatus& planned) {
  const bool unknown =
      now.inode == 0 && now.inodeHigh == 0 && planned.inode == 0 && planned.inodeHigh == 0;
  const bool sameTime = now.modified.seconds == planned.modified.seconds &&
                        now.modified.nanoseconds == planned.modified.nanoseconds;
  return now.kind == EntryKind::file &&
         (isSameFile(now, planned) ||
          (unknown && now.device == planned.device && now.size == planned.size && sameTime));
}

// Gives the folder `path` the permission bits `mode` (on Windows: nothing) and the times.
Error setFolderAttributes(const char* path, std::uint32_t mode, FileTime accessed,
                          FileTime modified);

Error removeFile(const char* path);

// Removes the folder `path` when it is empty; fails, and leaves it, when anything is in it.
Error removeEmptyFolder(const char* path);

// Creates the folder `path` (its parent must exist); succeeds when a folder of that name
// exists already.
Error makeFolder(const char* path);

// The absolute path of `path` with every symbolic link, "." and ".." resolved, written to
// `buffer` with its terminator. The path must exist.
Error canonicalPath(const char* path, char* buffer, std::size_t capacity);

// The processors this process may run on (at least 1), and the machine's physical memory in
// bytes (0 when unknown).
unsigned processorCount();
std::uint64_t physicalMemory();
// The most address space the process may take (`ulimit -v`), 0 when there is no such limit.
std::uint64_t addressSpaceLimit();

std::uint32_t processId();

// The first error met writing standard output (writeStdout(), flushStdout()), none while every
// byte went out: a full device, a reader that went away. The writes themselves never fail.
Error stdoutError();

// True when standard error is a terminal; its width in columns (80 when unknown).
bool stderrIsTerminal();
unsigned stderrColumns();

// From now on, Ctrl+C (SIGINT; Ctrl+C or Ctrl+Break on Windows) only sets a flag, which
// interruptRequested() reads. Any thread may read it.
void watchInterrupt();
bool interruptRequested();

}  // namespace varnok::platform
