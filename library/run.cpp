#include "library/run.h"

#include <utility>

#include "library/allocation.h"
#include "library/escaping.h"
#include "library/printer.h"
#include "library/progress.h"
#include "platform/platform.h"

namespace varnok {

std::size_t LibraryRun::take(std::vector<FileJob>& jobs) {
  const std::lock_guard<std::mutex> guard(lock_);
  for (FileJob& job : jobs) {
    if (job.sameAs == 0) {
      files_.push_back({std::move(job), {}, {}});
      names_.push_back({files_.size() - 1, &files_.back().job});
    } else {
      // Changed once, by the first name's job, and reported under each name.
      const std::size_t file = names_[job.sameAs - 1].file;
      otherNames_.push_back(std::move(job));
      names_.push_back({file, &otherNames_.back()});
    }
  }
  jobs.clear();
  return files_.size();
}

std::size_t LibraryRun::fileCount() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return files_.size();
}

std::size_t LibraryRun::nameCount() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return names_.size();
}

RunFile& LibraryRun::file(std::size_t i) {
  const std::lock_guard<std::mutex> guard(lock_);
  return files_[i];
}

const RunName& LibraryRun::name(std::size_t i) const {
  const std::lock_guard<std::mutex> guard(lock_);
  return names_[i];
}

std::uint64_t LibraryRun::prepare(std::size_t i) {
  RunFile& file = this->file(i);
  if (!holdAllocationReserve()) {
    // Memory is short: the file is not started, and says so without allocating (the reason
    // fits in the string itself, and the record takes its names only as it is reported).
    file.plan.knownEnd = KnownEnd{Outcome::failed, "out of memory"};
    return 0;
  }
  file.plan = planFile(file.job, options_.mode);
  return file.plan.knownEnd ? 0 : file.plan.memory;
}

std::uint64_t LibraryRun::perform(std::size_t i, bool admitted) {
  RunFile& file = this->file(i);
  // The run stopped before the file's turn: a file its plan settled ends as it says, any
  // other as it was.
  if (!admitted && !file.plan.knownEnd) file.plan.knownEnd = KnownEnd{Outcome::leftAsItWas, {}};
  file.record = runJob(file.job, file.plan, options_.mode, options_.keepTimes, &sweep_);
  file.plan = FilePlan{};  // what the plan read is no longer needed
  return file.record.outcome == Outcome::leftAsItWas ? 0 : file.record.bytesBefore;
}

void LibraryRun::waited() {
  if (Printer* const printer = printer_.load(); printer != nullptr) {
    printDone(*printer, *this, *schedule_);
  }
}

bool LibraryRun::stopping() {
  return platform::interruptRequested() || reportLost_.load(std::memory_order_relaxed);
}

void LibraryRun::workerEnds() { dropAllocationReserve(); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {

void writeErr(const std::string& text) { platform::writeStderr(text.data(), text.size()); }

}  // namespace

void eraseHeld(StatusLine& status) {
  if (!status.shown) return;
  writeErr("\r\x1b[K");
  status.shown = false;
}

void eraseStatus(StatusLine& status) {
  const std::lock_guard<std::mutex> guard(status.lock);
  eraseHeld(status);
}

void drawStatus(StatusLine& status, const std::string& line) {
  std::string text = "\r";  // appended, not added: GCC 12 warns wrongly on "\r" + string
  text += line;
  text += "\x1b[K";
  const std::lock_guard<std::mutex> guard(status.lock);
  writeErr(text);
  status.shown = true;
}

void RunWalk::show(std::uint64_t folders, std::uint64_t files) {
  if (!progress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - drawn_ < kRedraw) return;
  drawStatus(status_, walkProgressLine(folders, files, secondsSince(start_)));
  drawn_ = now;
}

void RunWalk::listing() {
  const std::size_t count = run_.take(pending_);
  if (schedule_ == nullptr) return;
  if (!started_ && std::chrono::steady_clock::now() - start_ < kHeadStart) return;
  started_ = true;
  schedule_->addItems(count);
  if (printer_ != nullptr) printDone(*printer_, run_, *schedule_);
}

void RunWalk::over() {
  const std::size_t count = run_.take(pending_);
  if (schedule_ != nullptr) schedule_->addItems(count);
}

// A link to a folder that the walk passes over is named, so that a library of linked folders
// is not taken for an empty one.
void RunWalk::linkPassed(const std::string& shown) {
  const std::string message =
      "varnok: " + escapedForTerminal(shown) + ": a link to a folder, not followed\n";
  const std::lock_guard<std::mutex> guard(status_.lock);
  eraseHeld(status_);
  writeErr(message);
}

}  // namespace varnok
