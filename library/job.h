// The job of one file of a library run, once its plan is made and the schedule let it in: a
// check of the top-level atoms, the scrubbed copy into the folder, or the patch of the file
// itself. Each job has its own buffers and conversion; jobs of different files run on
// different threads at the same time.
#pragma once

#include <optional>

#include "library/plan.h"
#include "library/record.h"
#include "library/walk.h"

namespace varnok {

// Does the file's job and closes its input. Returns the file's record, whole; a settled plan's
// record as it is. Returns nothing when Ctrl+C came before anything of the file's result was
// written: the file is left as it was, with every temporary file removed, and not reported.
// In place, `keepTimes` puts a patched file's access and modification times back.
std::optional<FileRecord> runJob(const FileJob& job, FilePlan& plan, LibraryMode mode,
                                 bool keepTimes = false);

}  // namespace varnok
