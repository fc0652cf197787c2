// The walk of a library run: which files it takes, in which order, and where --into puts
// each. The files are handed out as the walk takes them, so that a check or a patch in place
// can start them while it goes on; --into gathers them all first, so that it can refuse a bad
// DIR before it writes anything.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "library/options.h"
#include "platform/platform.h"

namespace varnok {

struct FileJob {
  // As the system takes it (platform::fullPath() of the argument, then the names below it as
  // the folders list them), and as it is shown (the argument as typed, then the same names).
  std::string path;
  std::string shown;
  std::string output;  // --into: where the scrubbed copy goes, as the system takes it
  std::string shownOutput;
  // A file reached again by another name (a hard link, a link and its target, the same
  // argument twice) and, for --into, going to the same output: 1 + the index of the job
  // that converts it, whose outcome this name reports too. 0 for a file met the first time.
  std::size_t sameAs = 0;
  // The folder's listing gave it as a file, not as a link: it is opened as that file only, so
  // that a link put in its place meanwhile leads nowhere.
  bool listedAsFile = false;
  // When the walk could not look at it: the error, and the file's record is that failure.
  platform::Error error;
};

// What the walk shows and heeds between its folder listings, and what it hands out. Each call
// is made on the thread that walks; what is not overridden does nothing, but for take(),
// which keeps each job in `jobs`.
class WalkWatch {
 public:
  virtual ~WalkWatch() = default;
  // Called after each folder listed, with the folders listed and files taken.
  virtual void show(std::uint64_t /*folders*/, std::uint64_t /*files*/) {}
  // Each job, handed out as soon as it is taken, in walk order (it may move from the job):
  // kept in `jobs`, or started by a run while the walk goes on.
  virtual void take(FileJob& job) { jobs.push_back(std::move(job)); }
  // Called before each folder listing (which may take long: a network share), so that the
  // jobs taken so far can be started meanwhile.
  virtual void listing() {}
  // Called with each link to a folder that the walk passes over, as shown.
  virtual void linkPassed(const std::string& /*shown*/) {}
  // Looked at with Ctrl+C before each listing: true stops the walk as Ctrl+C does.
  virtual bool stopping() { return false; }

  std::vector<FileJob> jobs;  // what take() kept
  bool interrupted = false;   // set when Ctrl+C stopped the walk; the jobs are then a part only
  // A check: the temporary files that killed runs of --into left in the folders walked, as
  // shown (named, never read).
  std::vector<std::string> leftovers;
};

// A folder that --into may make for a folder of the library: once its files are written it
// gets the permission bits and times of `source`, if this run made it (it did not exist when
// the walk met it). Both as the system takes them.
struct FolderCopy {
  std::string source;
  std::string output;
  bool existed = false;
};

// Walks every PATH of `options` in order, each pattern expanded (platform::expandPath()): a
// file is taken whatever its name; a folder is walked in name order (bytes), its subfolders
// in turn, symbolic links to folders (and junctions) passed over (each named to
// `watch.linkPassed`), files with a media extension taken. --into: maps each file below DIR,
// and refuses a DIR within any folder that is read: a folder argument or one below it, by
// path or by identity (which sees a bind mount or another alias), with one status of each
// folder. A file reached again (for --into: with the same output) is noted as the same as
// the first job (`sameAs`). Ctrl+C is looked at before each folder listing, and stops the
// walk with `watch.interrupted` set. Each job goes to `watch.take()`. --into notes in `folders`
// (when given) each folder below a folder argument, in walk order (a folder before its subfolders).
// Returns false with `problem` set when the run cannot start.
bool walkPaths(const LibraryOptions& options, std::string& problem, WalkWatch& watch,
               std::vector<FolderCopy>* folders = nullptr);

}  // namespace varnok
