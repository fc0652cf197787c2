#include "library/job.h"

#include <string>
#include <utility>

#include "library/job_common.h"

namespace varnok {
namespace {

// The record of a file as its plan measured it: its size before and, for a check and in
// place, which change no size, after. Nothing of a file that could not be measured.
FileRecord recordOf(const FilePlan& plan, LibraryMode mode) {
  FileRecord record;
  if (!plan.measured) return record;
  record.bytesBefore = plan.status.size;
  if (mode != LibraryMode::into) {
    record.bytesAfter = plan.status.size;
    record.hasBytesAfter = true;
  }
  return record;
}

// The plan's input closed, and the existing output's.
void closeInputs(FilePlan& plan) {
  static_cast<void>(plan.input.close());
  if (plan.existing) static_cast<void>(plan.existing->input.close());
}

// A plan gone stale (patchFile()) made again, from the same file (a name that leads elsewhere
// by now is not followed there) within the memory the schedule let the first plan have. False,
// with `record` the file's end, when it cannot go on.
bool planAgain(const FileJob& job, FilePlan& plan, FileRecord& record) {
  const std::uint64_t memory = plan.memory;
  const platform::FileStatus first = plan.status;
  closeInputs(plan);
  if (platform::interruptRequested()) {
    record = ended(std::move(record), Outcome::leftAsItWas);
    return false;
  }
  plan = planFile(job, LibraryMode::inPlace);
  if (plan.knownEnd) {
    record = ended(recordOf(plan, LibraryMode::inPlace), plan.knownEnd->outcome,
                   std::move(plan.knownEnd->reason));
    return false;
  }
  const bool told = first.inode != 0 || first.inodeHigh != 0;
  const bool sameFile =
      told ? platform::isSameFile(plan.status, first) : plan.status.device == first.device;
  if (!sameFile || plan.memory > memory) {
    record = ended(std::move(record), Outcome::failed, kChangedWhileScrubbed);
    return false;
  }
  record = recordOf(plan, LibraryMode::inPlace);
  record.truncated = plan.truncated;
  return true;
}

FileRecord patchOrPlanAgain(const FileJob& job, FilePlan& plan, FileRecord record, bool keepTimes) {
  for (int attempt = 0;; ++attempt) {
    bool stale = false;
    FileRecord done = patchFile(job, plan, record, keepTimes, stale);
    if (!stale) return done;
    if (attempt > 0) return ended(std::move(done), Outcome::failed, kChangedWhileScrubbed);
    if (!planAgain(job, plan, done)) return done;
    record = std::move(done);
  }
}

}  // namespace

FileRecord runJob(const FileJob& job, FilePlan& plan, LibraryMode mode, bool keepTimes,
                  LeftoverSweep* sweep) {
  FileRecord record = recordOf(plan, mode);
  if (plan.knownEnd) {
    closeInputs(plan);
    return ended(std::move(record), plan.knownEnd->outcome, std::move(plan.knownEnd->reason));
  }
  if (platform::interruptRequested()) {
    record = ended(std::move(record), Outcome::leftAsItWas);
  } else {
    // The record as the plan measured the file: the job adds what it finds.
    record.truncated = plan.truncated;
    if (mode == LibraryMode::check) {
      record = checkFile(plan, std::move(record));
    } else if (mode == LibraryMode::into) {
      record = copyFile(job, plan, std::move(record), sweep);
    } else {
      record = patchOrPlanAgain(job, plan, std::move(record), keepTimes);
    }
  }
  closeInputs(plan);
  return record;
}

void nameRecord(FileRecord& record, const FileJob& job) {
  record.path = job.shown;
  record.output = job.shownOutput;
}

}  // namespace varnok
