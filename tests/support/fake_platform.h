// An in-memory stand-in for the platform layer, linked into the unit tests in place of the
// real one. One world: the files and folders by path (a run of one file's input and output
// among them), the key to press, everything written to standard output and standard error,
// and one way to make a call fail.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake {

// A folder or a file, with its identity, owner and group, permission bits and times.
struct DiskEntry {
  bool folder = false;
  std::vector<std::uint8_t> bytes;
  bool device = false;       // no regular file: a FIFO or device, which fileStatus() tells
  bool heldByOther = false;  // another process holds it: an exclusive opening is refused
  std::uint32_t mode = 0644;
  std::uint32_t owner = 1000;  // the user and group that own it
  std::uint32_t group = 1000;
  std::int64_t accessed = 100;  // seconds
  std::int64_t modified = 200;  // seconds; each write makes it the disk's `now`
  std::uint64_t inode = 0;      // given by the disk when 0; two entries with one are hard links
  std::string linkTo;           // a symbolic link: the path it leads to (followed by pathStatus)
};

// What a run sees of the file system. Every call on it is counted from 1 and noted in `calls`
// ("open in.m4a", "readAt 0 225", "close", ...). One call can be made to fail, with
// kInjectedError, by its number or by the start of its note, and Ctrl+C raised just before
// another.
struct Disk {
  std::map<std::string, DiskEntry> entries;
  std::int64_t now = 1000;  // the time a write gives, one second later each time
  int failCall = 0;         // the call with this number fails
  std::string failOn;       // the first call whose note starts with this fails
  int interruptAt = 0;      // Ctrl+C comes just before the call with this number
  // The user and group of the process that makes the run, who own each file and folder it
  // creates.
  std::uint32_t processOwner = 1000;
  std::uint32_t processGroup = 1000;
  std::vector<std::string> calls;
  int handlesOpen = 0;
  // What timeGranularity() says of every file, and the processes besides this one (1) that
  // processMayRun() calls running.
  std::uint32_t granularityNanoseconds = 1;
  bool localTime = false;
  std::set<std::uint32_t> running;
  // The patch's lock: still held by another run after the wait (`lockHeld`), or given once
  // another run has left the file with these bytes (`patchedWhileWaiting`, then emptied).
  bool lockHeld = false;
  std::vector<std::uint8_t> patchedWhileWaiting;
  // When set, the entry of this path is put under the name that a patch opens, just before
  // it opens it (then emptied): a name swapped for another file.
  std::string swapBeforePatch;
  // Likewise, while lockForPatch() waits (after `patchedWhileWaiting` is written).
  std::string swapWhileWaiting;
  // The disk tells no file's identity (device and inode 0), as some network shares do.
  bool unknownIdentity = false;
};

// The error of the call that the disk fails; errorText() gives "Injected failure".
inline constexpr std::uint32_t kInjectedError = 5;

struct World {
  Disk disk;
  std::string out;     // standard output, as flushed
  std::string err;     // standard error
  std::string stream;  // both, in the order they were written
  // What a run of one file did, in order: open, create, replace, patch and close of a file
  // (with its path), allocate, prepare and release of a block (with its number), key, flush.
  std::vector<std::string> events;

  int key = 0;  // the key pressed at the prompt; 0 means no terminal

  int failAllocation = 0;          // this allocation, counted from 1, finds no memory
  std::int64_t reportedSize = -1;  // the size fileStatus() tells instead of the file's own
  // A read or a write moves at most this many bytes, and fails with kInjectedError when asked
  // for more: a device that stops.
  std::int64_t readLimit = -1;
  std::int64_t writeLimit = -1;

  // A shared opening for reading fails with this (when not 0), uncounted, rather than open.
  std::uint32_t readOpenError = 0;
  bool interrupted = false;  // interruptRequested()

  // startThread() fails, as when the system has no thread to give; it starts real threads
  // otherwise.
  bool refuseThreads = false;
  // Whether a helper that its caller allows pays (helperPays()): the fake has one processor,
  // yet lets the helpers go on it, so that their work is tested.
  bool helperThreads = true;
};

// The error of a file whose data is not on this computer (isNotDownloaded()).
inline constexpr std::uint32_t kNotDownloaded = 4350;

World& world();
// Notes an event in the world's `events`; any thread may.
void noteEvent(const std::string& event);
// Empties the world.
void reset();
// Flushes standard output and returns (and forgets) all that was written to it.
std::string takeOutput();
// The threads that startThread() has started since the last reset(), on any thread.
int threadsStarted();

}  // namespace fake
