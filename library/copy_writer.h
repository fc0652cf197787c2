// What --into writes: the folders as the copies need them, each copy into a hidden temporary
// file given its name only once it is whole, the temporary files of killed runs swept from the
// folders copied into, and the folders made given their source folders' permission bits and
// times once everything inside them is written.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "library/walk.h"
#include "platform/platform.h"

namespace varnok {

// The folders that one copy made, and the one it could not make.
struct FoldersMade {
  std::string top;     // the highest folder this copy made; empty when it made none
  std::string failed;  // the folder that could not be made (a file in its place, say)
};

// Creates `folder` and the folders above it that are missing, and notes in `made` (when
// given) the highest one made, or the one that could not be (the nearest name that exists but
// is no folder, when one is in the way).
platform::Error makeFolders(const std::string& folder, FoldersMade* made = nullptr);

// Writes the scrubbed copy under `path`: into a hidden temporary file beside it, with the
// original's permission bits and times, flushed to the disk and closed, and only then given
// its name by a rename that replaces nothing, or only the output judged replaceable
// (`replacing`, when set). So a name of the output never holds a partial copy, and no other
// file is ever replaced (`existed`). On failure, or on Ctrl+C before the rename
// (`interrupted`), the temporary file is removed, and the folders made for it while they are
// empty; `folderFailed` names the folder that could not be made.
platform::Error writeCopy(const std::string& path, const platform::FileStatus& original,
                          const platform::FileStatus* replacing, const std::uint8_t* data,
                          std::uint32_t count, bool& existed, bool& interrupted,
                          std::string& folderFailed);

// The temporary files of killed runs that a run removes from the folders it copies into:
// each folder looked at by the first copy that goes into it (`folders`), and what was removed
// from it, as shown (`removed`). Shared by the jobs of one run.
struct LeftoverSweep {
  std::mutex lock;
  std::set<std::string> folders;
  std::vector<std::string> removed;
};

// Removes from the folder of `job`'s output the temporary files that runs left when they
// were killed, the first time a copy goes into that folder, and notes them in `sweep`.
void sweepLeftovers(const FileJob& job, LeftoverSweep& sweep);

// Gives each folder of `folders` that this run made (deepest first, so that a folder's times are
// set after everything inside it is written) its source folder's permission bits and
// times. A folder that cannot take them keeps what it has.
void copyFolderAttributes(const std::vector<FolderCopy>& folders);

}  // namespace varnok
