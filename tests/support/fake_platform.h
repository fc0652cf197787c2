// An in-memory stand-in for the platform layer, linked into the unit tests in place of the
// real one. It holds the one-file forms' files by path, the key to press, which call should
// fail, and everything written to standard output and standard error; and the disk that
// library runs walk, copy to and patch, with the call that should fail there.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake {

struct File {
  std::vector<std::uint8_t> bytes;
  bool regular = true;
  bool heldByOther = false;  // another process holds it: opening it is a sharing violation
};

// What a library run sees of the file system: folders and files by path, each with its
// identity, owner and group, permission bits and times. Every call a library run makes on it
// is counted from 1 and noted in `calls`; one call can be made to fail, and Ctrl+C raised just
// before another.
struct DiskEntry {
  bool folder = false;
  std::vector<std::uint8_t> bytes;
  std::uint32_t mode = 0644;
  std::uint32_t owner = 1000;  // the user and group that own it
  std::uint32_t group = 1000;
  std::int64_t accessed = 100;  // seconds
  std::int64_t modified = 200;  // seconds; each write makes it the disk's `now`
  std::uint64_t inode = 0;      // given by the disk when 0; two entries with one are hard links
  std::string linkTo;           // a symbolic link: the path it leads to (followed by pathStatus)
};

struct Disk {
  std::map<std::string, DiskEntry> entries;
  std::int64_t now = 1000;  // the time a write gives, one second later each time
  int failCall = 0;         // the call with this number fails with kInjectedError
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
  // When set, the entry of this path is put under the name that openForPatch() opens, just
  // before it opens it (then emptied): a name swapped for another file.
  std::string swapBeforePatch;
  // Likewise, while lockForPatch() waits (after `patchedWhileWaiting` is written).
  std::string swapWhileWaiting;
  // The disk tells no file's identity (device and inode 0), as some network shares do.
  bool unknownIdentity = false;
};

// The error of the call that `Disk::failCall` names.
inline constexpr std::uint32_t kInjectedError = 5;

struct World {
  std::map<std::string, File> files;
  std::string out;                  // standard output, as flushed
  std::string err;                  // standard error
  std::string stream;               // both, in the order they were written
  std::vector<std::string> events;  // open, create, allocate, release, close, key, flush

  int key = 0;  // the key pressed at the prompt; 0 means no terminal

  // Failures to inject. An allocation number counts from 1.
  bool failSize = false;
  std::int64_t reportedSize = -1;  // the size to report instead of the file's own
  int failAllocation = 0;
  std::int64_t readLimit = -1;   // deliver at most this many bytes
  std::int64_t writeLimit = -1;  // take at most this many bytes
  bool failCreate = false;       // the first creation fails for a reason other than "exists"
  bool failReplace = false;
  std::string errorText = "Injected failure";

  // The library run's openForReading() fails with this (when not 0) rather than its own code.
  std::uint32_t openForReadingError = 0;
  Disk disk;
  bool interrupted = false;  // interruptRequested()

  // startThread() fails, as when the system has no thread to give; it starts real threads
  // otherwise.
  bool refuseThreads = false;
  // What useHelperThreads() was last told, and so what helpersPay() answers.
  bool helperThreads = true;
};

// The error of a file whose data is not on this computer (isNotDownloaded()).
inline constexpr std::uint32_t kNotDownloaded = 4350;

World& world();
// Empties the world.
void reset();
// Flushes standard output and returns (and forgets) all that was written to it.
std::string takeOutput();
// The threads that startThread() has started since the last reset(), on any thread.
int threadsStarted();

}  // namespace fake
