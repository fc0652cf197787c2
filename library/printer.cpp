#include "library/printer.h"

#include <algorithm>
#include <mutex>

#include "library/allocation.h"
#include "library/escaping.h"
#include "library/progress.h"
#include "library/reasons.h"
#include "library/report_json.h"
#include "library/report_text.h"
#include "library/summary.h"

namespace varnok {
namespace {

using Clock = std::chrono::steady_clock;

// The printer waits for the file this many lines ahead, when the walk has found it.
constexpr std::size_t kLinesPerWake = 8;

constexpr std::size_t kNotReported = ~std::size_t{0};

void writeOut(const std::string& text) { platform::writeStdout(text.data(), text.size()); }
void writeErr(const std::string& text) { platform::writeStderr(text.data(), text.size()); }

// Prints the record and keeps it for the summary.
void report(Printer& printer, FileRecord& record) {
  if (!printer.options.quiet || shownWhenQuiet(record)) {
    const std::string text = printer.options.json ? recordJson(record, printer.options.mode)
                                                  : recordLine(record, printer.options.mode);
    const std::lock_guard<std::mutex> guard(printer.status.lock);
    eraseHeld(printer.status);
    writeOut(text);
    printer.unflushed = true;
  }
  printer.reported.push_back(std::move(record));
}

// Reports name `i` once its file is done: the file's record under its first name, and under
// each other name the record reported before it (its first name comes first); nothing for a
// file left as it was.
void reportName(Printer& printer, LibraryRun& run, std::size_t i) {
  const RunName& name = run.name(i);
  if (printer.reportedAt.size() <= name.file) {
    // Room for the files there are now (and as many again), taken before their lines.
    makeRoom(printer, std::max(run.fileCount(), 2 * printer.reportedAt.size()));
  }
  const std::size_t at = printer.reportedAt[name.file];
  if (at != kNotReported) {
    FileRecord record = printer.reported[at];
    nameRecord(record, *name.names);
    report(printer, record);
    return;
  }
  FileRecord& record = run.file(name.file).record;
  if (record.outcome == Outcome::leftAsItWas) return;
  nameRecord(record, *name.names);
  printer.reportedAt[name.file] = printer.reported.size();
  report(printer, record);
}

void noteLostReport(LibraryRun& run) {
  if (platform::stdoutError()) run.loseReport();
}

void drawProgress(Printer& printer, LibraryRun& run, const Schedule& schedule) {
  const ScheduleProgress progress = schedule.progress();
  // The name of a file is never changed once the walk took it: it may be read while its job
  // goes on.
  const std::string line =
      progressLine(progress.done, schedule.itemCount(), progress.bytes, secondsSince(printer.start),
                   run.file(progress.current).job.shown, platform::stderrColumns());
  platform::flushStdout();
  noteLostReport(run);
  drawStatus(printer.status, line);
}

}  // namespace

void makeRoom(Printer& printer, std::size_t files) {
  if (printer.reportedAt.size() < files) printer.reportedAt.resize(files, kNotReported);
  printer.reported.reserve(files);
}

void printAsTheyFinish(Printer& printer, LibraryRun& run, Schedule& schedule) {
  std::size_t printed = 0;
  Clock::time_point drawn{};
  for (;;) {
    const bool walking = schedule.moreItemsToCome();
    const std::size_t count = run.nameCount();
    while (printed < count && schedule.isDone(run.name(printed).file)) {
      reportName(printer, run, printed++);
      noteLostReport(run);
      static_cast<void>(holdAllocationReserve());  // taken again if a line spent it
    }
    if ((printed == count && !walking) || !schedule.workersRunning()) break;
    if (printed == count && printer.unflushed) {
      platform::flushStdout();
      noteLostReport(run);
      printer.unflushed = false;
    }
    // The walk draws its own line while it goes on.
    if (printer.progress && !walking && Clock::now() - drawn >= kRedraw) {
      drawProgress(printer, run, schedule);
      drawn = Clock::now();
    }
    // Returns at once when the file awaited is done meanwhile: a few names ahead of the next
    // line, when there are, so that the lines are printed a few at a time rather than each
    // after a wake-up of its own.
    const std::size_t awaited = printed < count
                                    ? run.name(std::min(printed + kLinesPerWake, count) - 1).file
                                    : schedule.itemCount();
    schedule.awaitItem(awaited, kRedraw);
  }
  // Stopped by Ctrl+C: what was done after a file that was not is reported all the same.
  for (const std::size_t count = run.nameCount(); printed < count; ++printed) {
    if (schedule.isDone(run.name(printed).file)) reportName(printer, run, printed);
  }
}

bool PrintingThread::start() {
  return platform::startThread<&PrintingThread::print>(thread_, *this);
}

void PrintingThread::join() {
  if (thread_.joinable()) thread_.join();
}

void PrintingThread::print() {
  // Its lines' allocations are carried by a reserve of its own, as on the main thread.
  if (holdAllocationReserve()) {
    printAsTheyFinish(printer_, run_, schedule_);
  } else {
    run_.loseReport();
  }
  dropAllocationReserve();
}

int finishReport(Printer& printer, std::vector<std::string>& leftovers, bool interrupted) {
  eraseStatus(printer.status);
  const LibraryMode mode = printer.options.mode;
  std::sort(leftovers.begin(), leftovers.end());
  for (const std::string& path : leftovers) {
    writeOut(printer.options.json ? leftoverJson(path, mode) : leftoverLine(path, mode));
  }
  const Summary summary = summarize(printer.reported, secondsSince(printer.start), interrupted);
  writeOut(printer.options.json ? summaryJson(summary, mode) : summaryLine(summary, mode));
  platform::flushStdout();
  if (platform::stdoutError()) return lostReport(platform::stdoutError());
  return exitStatus(summary);
}

int lostReport(platform::Error code) {
  writeErr("varnok: the report cannot be written to standard output: " + errorString(code) + "\n");
  return 2;
}

void refusalLine(const std::string& message) {
  writeErr("varnok: " + escapedForTerminal(message) + "\n");
}

}  // namespace varnok
