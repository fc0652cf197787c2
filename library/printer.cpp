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

// The file the printer waits for: a few names ahead of the next line, when there are and that
// file is not done yet, so that the lines are printed a few at a time rather than each after a
// wake-up of its own; else the next line's own, which is not done (the workers end files out
// of their order: a wait for one done already would return at once, again and again, until
// the next line's is done); once every name found is printed, the next file to come.
std::size_t awaitedItem(const Printer& printer, LibraryRun& run, const Schedule& schedule) {
  const std::size_t count = run.nameCount();
  const std::size_t printed = printer.printed.load();
  if (printed >= count) return schedule.itemCount();
  const std::size_t ahead = run.name(std::min(printed + kLinesPerWake, count) - 1).file;
  return schedule.isDone(ahead) ? run.name(printed).file : ahead;
}

}  // namespace

void makeRoom(Printer& printer, std::size_t files) {
  if (printer.reportedAt.size() < files) printer.reportedAt.resize(files, kNotReported);
  printer.reported.reserve(files);
}

void printDone(Printer& printer, LibraryRun& run, const Schedule& schedule) {
  // Looked at without the lock first: most often the next line's file is not done.
  if (const std::size_t next = printer.printed.load();
      next >= run.nameCount() || !schedule.isDone(run.name(next).file)) {
    return;
  }
  const std::lock_guard<std::mutex> guard(printer.lock);
  const std::size_t count = run.nameCount();
  std::size_t printed = printer.printed.load();
  while (printed < count && schedule.isDone(run.name(printed).file)) {
    reportName(printer, run, printed);
    printer.printed.store(++printed);
    noteLostReport(run);
    static_cast<void>(holdAllocationReserve());  // taken again if a line spent it
  }
  if (printer.unflushed && (printed == count || Clock::now() - printer.flushed >= kRedraw)) {
    platform::flushStdout();
    noteLostReport(run);
    printer.unflushed = false;
    printer.flushed = Clock::now();
  }
}

void printAsTheyFinish(Printer& printer, LibraryRun& run, Schedule& schedule, bool perform) {
  Clock::time_point drawn{};
  for (;;) {
    printDone(printer, run, schedule);
    if (printer.printed.load() == run.nameCount() || !schedule.workersRunning()) break;
    if (printer.progress && Clock::now() - drawn >= kRedraw) {
      drawProgress(printer, run, schedule);
      drawn = Clock::now();
    }
    // While the files are quick, this thread takes the next one as a worker would, then
    // prints; a slow one (a share, a large file) would hold the lines back, and it stops.
    if (perform && schedule.performOne()) continue;
    perform = false;
    // Woken as the file that the lines wait for ends, or to draw the status line again.
    schedule.awaitItem(awaitedItem(printer, run, schedule), kRedraw);
  }
  // Every worker has ended, or every name is printed. Stopped by Ctrl+C: what was done after
  // a file that was not is reported all the same.
  const std::lock_guard<std::mutex> guard(printer.lock);
  std::size_t printed = printer.printed.load();
  for (const std::size_t count = run.nameCount(); printed < count; ++printed) {
    if (schedule.isDone(run.name(printed).file)) reportName(printer, run, printed);
  }
  printer.printed.store(printed);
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
