// The walk of a library run: which files it takes, in which order, and where --into puts
// each. Everything is gathered before the first file starts, so the run knows its total and
// can refuse a bad --into before it writes anything.
#pragma once

#include <string>
#include <vector>

#include "app/library_options.h"
#include "platform/platform.h"

namespace varnok {

struct FileJob {
  // As the system takes it (platform::fullPath() of the argument, then the names below it as
  // the folders list them), and as it is shown (the argument as typed, then the same names).
  std::string path;
  std::string shown;
  std::string output;  // --into: where the scrubbed copy goes, as the system takes it
  std::string shownOutput;
  // --in-place: the file to replace, when `path` is a symbolic link (its target), else empty.
  std::string target;
  // When the walk could not look at it: the error, and the file's record is that failure.
  platform::ErrorCode error = 0;
};

// What the walk shows and heeds between its folder listings.
struct WalkWatch {
  // When set, called after each folder listed, with the folders listed and files taken.
  void (*show)(void* context, std::uint64_t folders, std::uint64_t files) = nullptr;
  void* context = nullptr;
  bool interrupted = false;  // set when Ctrl+C stopped the walk; `jobs` is then a part only
};

// Walks every PATH of `options` in order, each pattern expanded (platform::expandPath()): a
// file is taken whatever its name; a folder is
// walked in name order (bytes), its subfolders in turn, symbolic links to folders passed
// over, files with a media extension taken. --into: maps each file below DIR and refuses a
// DIR within a folder that is read. --in-place: a file reached twice (a link and its
// target) is taken once. Ctrl+C is looked at before each folder listing, and stops the walk
// with `watch.interrupted` set. Returns false with `problem` set when the run cannot start.
bool gatherFiles(const LibraryOptions& options, std::vector<FileJob>& jobs, std::string& problem,
                 WalkWatch& watch);

}  // namespace varnok
