// The only operating-system-facing declarations of the tool. platform/posix/ and
// platform/windows/ implement them for the real program; the in-memory tests link a fake in
// their place.
//
// Every call that can fail gives its failure as its result: an error code (0 for none) whose
// text errorText() gives. No error is recorded beside the calls, so any number of threads may
// use the layer at once, each on its own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

namespace varnok::platform {

// A file descriptor on POSIX, a HANDLE on Windows; -1 is no file on both.
struct FileHandle {
  std::intptr_t native = -1;
};

inline constexpr FileHandle kInvalidHandle{};

constexpr bool isValid(FileHandle handle) { return handle.native != -1; }

using ErrorCode = std::uint32_t;

// Called once at the start of the process, before anything else here. A standard stream
// that is closed is opened on the null device, so no file of the run takes its place.
void startProcess();

// Opens an existing file for reading into `handle`, held exclusively for the whole run: a
// second opener (another run, or this run's output) is refused with a sharing violation.
// Never blocks, also on a FIFO or device. Refuses a directory.
ErrorCode openInput(const char* path, FileHandle& handle);

// Creates the output file for writing into `handle`, held exclusively. Without `replace` it
// succeeds only when no file of that name exists, and fails with isExists() of the result
// when one does. With `replace` it opens the existing file (or creates it), refuses it with a
// sharing violation when it is held by anyone (this run's input included) or is the file
// that the tool's own standard output or standard error writes to, and only then empties it.
// A file that this call created and then could not hold is removed again. Never blocks.
ErrorCode createOutput(const char* path, bool replace, FileHandle& handle);

// The file's full length. Refuses anything that is not a regular file.
ErrorCode fileSize(FileHandle handle, std::uint64_t& size);

// One request for `count` bytes (a read from the start of the file), carried out in as many
// system calls as it takes. `done` is the bytes moved, which is less than `count` only with
// an error: the system's, or the file ended or the device stopped taking bytes.
ErrorCode readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count,
                    std::uint32_t& done);
ErrorCode writeExact(FileHandle handle, const std::uint8_t* data, std::uint32_t count,
                     std::uint32_t& done);

void closeFile(FileHandle handle);

// Closes the output file after its write and answers whether the file kept what was written:
// a file system may report a failed write only here (a network or quota file system). The
// handle is closed either way; 0 for the invalid handle.
ErrorCode finishOutput(FileHandle handle);

// A heap block of `size` bytes, nullptr when there is no memory. A block of 0 bytes is a
// real, releasable pointer.
std::uint8_t* allocateBlock(std::uint32_t size);
// Tells the layer that the whole block is about to be written (read into or copied into), so
// that it may make its memory ready meanwhile. The block's contents are never changed by it.
void prepareToFill(std::uint8_t* block, std::uint32_t size);
void releaseBlock(std::uint8_t* block, std::uint32_t size);

// Starts `work(argument)` on a new thread held in `thread` (which holds none before), which
// the caller joins: the workers of a library run and the helpers that take part of one file's
// work. On POSIX the thread starts with every signal blocked, so that signals reach the main
// thread only, and with a stack of 512 KiB where the C library lets the default be set; on
// Windows it starts as the system starts any thread. False, and nothing started, when the
// system has no thread to give: the caller then does the work itself.
[[nodiscard]] bool startThread(std::thread& thread, void (*work)(void*), void* argument);

// True when a helper thread beside the one doing a file's work may pay: the process may use
// two processors or more, and useHelperThreads(false) has not been called. Every helper (the
// far half of a large copy or read, the readying of a large block) asks this first.
bool helpersPay();
// Allows or forbids the helpers from now on, for every thread. A library run forbids them
// before it starts its workers, which keep the processors busy themselves.
void useHelperThreads(bool use);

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
ErrorCode fullPath(const char* path, char* buffer, std::size_t capacity);
// Room for any path the system takes, with its terminator (on Windows 32767 UTF-16 units, up
// to 3 bytes each in UTF-8).
inline constexpr std::size_t kPathCapacity = std::size_t{1} << 17;

// What a PATH argument of a library run names, given to `each` as it is shown (the argument
// as typed) and in fullPath()'s form. Where the shell leaves wildcards to the program
// (Windows: '*' or '?' in the last name), each entry the last name matches, "." and ".."
// excepted, in name order (bytes), shown as the argument with its last name replaced; a
// pattern that matches nothing is the system's "file not found" and calls nothing. On POSIX,
// where the shell has expanded them, the argument itself.
ErrorCode expandPath(const char* path,
                     void (*each)(void* context, const char* shown, const char* full),
                     void* context);

// The system's text for `code`, without a line break, cut to fit `capacity` (terminator
// included).
void errorText(ErrorCode code, char* buffer, std::size_t capacity);
// True for the error of a name that does not exist (nor the folder it would be in).
bool isNotFound(ErrorCode code);
// True for the error of an exclusive creation that found a file of that name.
bool isExists(ErrorCode code);
// True for the error of a file whose data is not on this computer: a cloud file's placeholder
// (OneDrive and the like), which openForReading() refuses rather than download it.
bool isNotDownloaded(ErrorCode code);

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
ErrorCode listFolder(const char* path,
                     void (*each)(void* context, const char* name, EntryKind kind), void* context);

// The status of what `path` names, following symbolic links.
ErrorCode pathStatus(const char* path, FileStatus& status);
ErrorCode handleStatus(FileHandle handle, FileStatus& status);

// Opens an existing file for reading, shared with other readers. Never blocks (a FIFO
// opens); handleStatus() then tells what it is. With `followLink` false a symbolic link as the
// last name is refused (the system's "too many levels of symbolic links") rather than
// followed: a name that a folder listing gave as a file opens only that file, should another
// user of a shared folder put a link to some other file in its place meanwhile. On Windows,
// where making a symbolic link takes a privilege, a link is followed either way.
ErrorCode openForReading(const char* path, FileHandle& handle, bool followLink = true);

// Reads up to `count` bytes from file offset `offset` into `buffer`, in as many calls as it
// takes, leaving the file position alone. `done` is less than `count` without an error only
// when the file ended.
ErrorCode readAt(FileHandle handle, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count,
                 std::uint32_t& done);

// Creates `path` for writing only if no file of that name exists (isExists() of the result
// when one does), with permission bits `mode` as the user's mask allows.
ErrorCode createNewFile(const char* path, std::uint32_t mode, FileHandle& handle);

// Writes all `count` bytes at the file position.
ErrorCode writeAll(FileHandle handle, const std::uint8_t* data, std::uint32_t count);

// Waits until the file's data and size are on the disk.
ErrorCode flushFile(FileHandle handle);

ErrorCode setMode(FileHandle handle, std::uint32_t mode);
ErrorCode setTimes(FileHandle handle, FileTime accessed, FileTime modified);

// Closes the handle; the result reports what the system says of the close (a write that
// failed late on a network file system).
ErrorCode closeHandle(FileHandle handle);

// Renames `from` to `to` only if no file of that name exists (isExists() of the result when
// one does): a file `to` is never replaced, and a reader never sees `to` half written. On a
// file system that has neither a rename that replaces nothing nor a second name for a file
// (FUSE exFAT), `to` is first reserved by an exclusive creation and `from` then renamed over
// that reservation: a crash between the two leaves an empty file under `to`.
ErrorCode renameNoReplace(const char* from, const char* to);

// Renames `from` to `to`, replacing the file `to` in one step: a reader of `to` finds the old
// file or the new one, never neither and never a part.
ErrorCode renameReplace(const char* from, const char* to);

// How finely a file system keeps modification times: the step it keeps them in, and whether
// it keeps them in local time (FAT), which a change to or from daylight-saving time shifts by
// exactly an hour.
struct TimeGranularity {
  std::uint32_t nanoseconds = 1;
  bool localTime = false;
};

// The granularity of the file system that holds the open file `handle`, as its type tells:
// FAT 2 s in local time, exFAT 10 ms, HFS+ 1 s, NTFS and ReFS 100 ns. 1 ns for any other
// (ext4, FUSE, a network share), whose times may still be coarser: a caller learns that from
// a time the file system kept.
TimeGranularity timeGranularity(FileHandle handle);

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

// Opens the existing file `path` for reading and writing in place, never emptying it, and
// gives the handle only when the file opened is `planned` (isPlannedFile()): `same` is false
// otherwise, with no handle, and nothing of any file changed. The file is proven through the
// very handle that is then written, so that a name swapped meanwhile (for a link to another
// file) changes nothing. A read-only file that the caller owns is made writable through a
// handle proven to be that file, a writing handle is opened from that handle (never from the
// name), and the file is made read-only again at once: access is checked at the opening, so
// the handle keeps writing while the file, should the run be killed, stays read-only. On
// Windows the handle shares with readers only, keeping every other writer out.
ErrorCode openForPatch(const char* path, const FileStatus& planned, FileHandle& handle, bool& same);

// The patch's lock on the file opened by openForPatch(): an open-file-description write lock
// on POSIX (`F_OFD_SETLK`), released by the handle's close. Another run that patches the file
// holds it for a few milliseconds; it is waited for, at most kPatchLockWait milliseconds, and
// `held` says that it was still held then. A file system without such locks patches without
// one. On Windows openForPatch()'s sharing keeps every other writer out already: nothing here.
// No lock binds a program that takes none (a tagger): the bytes are compared again before each
// batch of writes instead.
ErrorCode lockForPatch(FileHandle handle, bool& held);
inline constexpr unsigned kPatchLockWait = 10000;

// Writes all `count` bytes at file offset `offset`, leaving the file position alone.
ErrorCode writeAt(FileHandle handle, std::uint64_t offset, const std::uint8_t* data,
                  std::uint32_t count);

// Waits until the file's data is on the disk (not necessarily its times).
ErrorCode flushData(FileHandle handle);

// Gives the open file the permission bits `mode` again where they differ now (a write
// cleared its set-user and set-group bits); on Windows sets the read-only attribute again when
// `mode` has no write bit, leaving every other attribute.
ErrorCode keepMode(FileHandle handle, std::uint32_t mode);

// Gives the folder `path` the permission bits `mode` (on Windows: nothing) and the times.
ErrorCode setFolderAttributes(const char* path, std::uint32_t mode, FileTime accessed,
                              FileTime modified);

ErrorCode removeFile(const char* path);

// Removes the folder `path` when it is empty; fails, and leaves it, when anything is in it.
ErrorCode removeEmptyFolder(const char* path);

// Creates the folder `path` (its parent must exist); succeeds when a folder of that name
// exists already.
ErrorCode makeFolder(const char* path);

// The absolute path of `path` with every symbolic link, "." and ".." resolved, written to
// `buffer` with its terminator. The path must exist.
ErrorCode canonicalPath(const char* path, char* buffer, std::size_t capacity);

// The processors this process may run on (at least 1), and the machine's physical memory in
// bytes (0 when unknown).
unsigned processorCount();
std::uint64_t physicalMemory();
// The most address space the process may take (`ulimit -v`), 0 when there is no such limit.
std::uint64_t addressSpaceLimit();

std::uint32_t processId();

// The first error met writing standard output (writeStdout(), flushStdout()), 0 while every
// byte went out: a full device, a reader that went away. The writes themselves never fail.
ErrorCode stdoutError();

// True when standard error is a terminal; its width in columns (80 when unknown).
bool stderrIsTerminal();
unsigned stderrColumns();

// From now on, Ctrl+C (SIGINT; Ctrl+C or Ctrl+Break on Windows) only sets a flag, which
// interruptRequested() reads. Any thread may read it.
void watchInterrupt();
bool interruptRequested();

}  // namespace varnok::platform
