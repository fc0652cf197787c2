// The job of one file of a library run, once its plan is made and the schedule let it in: a
// check of the top-level atoms, the scrubbed copy into the folder, or the patch of the file
// itself. Each job has its own buffers and conversion; jobs of different files run on
// different threads at the same time.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/plan.h"
#include "library/record.h"
#include "library/walk.h"

namespace varnok {

// The temporary files of killed runs that a run removes from the folders it copies into:
// each folder looked at by the first copy that goes into it (`folders`), and what was removed
// from it, as shown (`removed`). Shared by the jobs of one run.
struct LeftoverSweep {
  std::mutex lock;
  std::set<std::string> folders;
  std::vector<std::string> removed;
};

// Does the file's job and closes its input. Returns the file's record, whole; a settled plan's
// record as it is. Returns nothing when Ctrl+C came before anything of the file's result was
// written: the file is left as it was, with every temporary file removed, and not reported.
// In place, `keepTimes` puts a patched file's access and modification times back. --into:
// before its copy is written, the folder it goes into is swept of temporary files whose run is
// no longer running (when `sweep` is given).
std::optional<FileRecord> runJob(const FileJob& job, FilePlan& plan, LibraryMode mode,
                                 bool keepTimes = false, LeftoverSweep* sweep = nullptr);

}  // namespace varnok
