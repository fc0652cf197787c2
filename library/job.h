// The job of one file of a library run, once its plan is made and the schedule let it in: a
// check of the top-level atoms, the scrubbed copy into the folder, or the patch of the file
// itself. Each job has its own buffers and conversion; jobs of different files run on
// different threads at the same time.
#pragma once

#include "library/copy_writer.h"
#include "library/mode.h"
#include "library/plan.h"
#include "library/record.h"
#include "library/walk.h"

namespace varnok {

// Does the file's job and closes its input. Returns the file's record, whole but for its names
// (nameRecord() gives it those it is reported under); a settled plan's record as the plan
// settled it. Its outcome is `leftAsItWas` when Ctrl+C came before anything of the file's
// result was written: the file is left as it was, with every temporary file removed, and is
// not reported. In place, `keepTimes` puts a patched file's access and modification times
// back, and a plan gone stale before anything was written is made again once, from the file
// as it is now (after another run's patch it finds the file clean). --into: before its copy
// is written, the folder it goes into is swept of temporary files whose run is no longer
// running (when `sweep` is given).
FileRecord runJob(const FileJob& job, FilePlan& plan, LibraryMode mode, bool keepTimes = false,
                  LeftoverSweep* sweep = nullptr);

// Gives `record` the names of `job` as shown: the file's and, for --into, its copy's.
void nameRecord(FileRecord& record, const FileJob& job);

}  // namespace varnok
