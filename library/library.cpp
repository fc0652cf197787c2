#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/allocation.h"
#include "library/folders.h"
#include "library/job.h"
#include "library/library.h"
#include "library/options.h"
#include "library/plan.h"
#include "library/report.h"
#include "library/schedule.h"
#include "library/summary.h"
#include "library/walk.h"
#include "platform/platform.h"

namespace varnok {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMinimumBudget = std::uint64_t{1} << 30;
constexpr unsigned kRedrawMilliseconds = 100;
// Workers beyond this many per processor only wait: a file's work is a few reads, the
// conversion in memory and a few writes, and even on a slow disk four at a time per
// processor keep it busy.
constexpr unsigned kWorkersPerProcessor = 4;

void writeOut(const std::string& text) { platform::writeStdout(text.data(), text.size()); }
void writeErr(const std::string& text) { platform::writeStderr(text.data(), text.size()); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the workers and the printer share. A file's plan and record belong to the worker that
// claimed it until the schedule says the file is done; then only the printer reads them.
struct Files {
  std::vector<FileJob> jobs;
  LibraryMode mode = LibraryMode::check;
  std::vector<FilePlan> plans;
  // Each file's record once it is done; none for a file left as it was after Ctrl+C, nor for
  // a name reached again, which reports the first name's record.
  std::vector<std::optional<FileRecord>> records;
  // Set by the printer when standard output fails: no new file starts, as after Ctrl+C.
  std::atomic<bool> reportLost{false};
  LeftoverSweep sweep;  // --into: the temporary files of killed runs removed
};

// True once the run should start no more files: Ctrl+C, or a report that cannot be written.
bool stopping(void* context) {
  const Files& files = *static_cast<const Files*>(context);
  return platform::interruptRequested() || files.reportLost.load(std::memory_order_relaxed);
}

std::uint64_t planNext(void* context, std::size_t i) {
  Files& files = *static_cast<Files*>(context);
  const FileJob& job = files.jobs[i];
  if (job.sameAs != 0) return 0;  // the first name's job does the work
  if (!holdAllocationReserve()) {
    // Memory is short: the file is not started, and says so without allocating (the names
    // move into the record, the reason fits in the string itself).
    FileRecord record;
    record.path = std::move(files.jobs[i].shown);
    record.output = std::move(files.jobs[i].shownOutput);
    record.outcome = Outcome::failed;
    record.reason = "out of memory";
    files.plans[i].settled = std::move(record);
    return 0;
  }
  files.plans[i] = planFile(job, files.mode);
  return files.plans[i].settled ? 0 : files.plans[i].memory;
}

std::uint64_t doJob(void* context, std::size_t i, bool admitted) {
  Files& files = *static_cast<Files*>(context);
  if (files.jobs[i].sameAs != 0) return 0;
  FilePlan& plan = files.plans[i];
  if (admitted) {
    files.records[i] = runJob(files.jobs[i], plan, files.mode, &files.sweep);
  } else {
    // The run stopped before the file's turn: only a settled file has a record.
    closeInput(plan);
    files.records[i] = std::move(plan.settled);
  }
  plan = FilePlan{};  // what the plan read is no longer needed
  return files.records[i] ? files.records[i]->bytesBefore : 0;
}

void workerEnds(void*) { dropAllocationReserve(); }

// Prints what the records say, in the order of the walk, while the workers go on; redraws
// the progress line on a terminal.
struct Printer {
  const LibraryOptions& options;
  std::vector<FileRecord> reported;
  bool progress = false;
  bool progressShown = false;
  Clock::time_point start;
  std::vector<std::size_t> reportedAt;  // where each file's record is in `reported`
};

void eraseProgress(Printer& printer) {
  if (!printer.progressShown) return;
  writeErr("\r\x1b[K");
  printer.progressShown = false;
}

// Prints the record and keeps it for the summary. The record moves into the list, whose room
// was taken before the run, so that keeping it allocates nothing.
void report(Printer& printer, FileRecord& record) {
  if (!printer.options.quiet || shownWhenQuiet(record)) {
    eraseProgress(printer);
    writeOut(printer.options.json ? recordJson(record, printer.options.mode)
                                  : recordLine(record, printer.options.mode));
  }
  printer.reported.push_back(std::move(record));
}

constexpr std::size_t kNotReported = ~std::size_t{0};

// Reports file `i` once it is done. A file reached again by another name reports the record
// of the first name's job (reported before it, as it comes first) under its own name; nothing
// when that job left its file as it was.
void reportFile(Files& files, Printer& printer, std::size_t i) {
  const FileJob& job = files.jobs[i];
  if (job.sameAs == 0) {
    if (!files.records[i]) return;
    printer.reportedAt[i] = printer.reported.size();
    report(printer, *files.records[i]);
    return;
  }
  const std::size_t at = printer.reportedAt[job.sameAs - 1];
  if (at == kNotReported) return;
  FileRecord record = printer.reported[at];
  record.path = job.shown;
  record.output = job.shownOutput;
  report(printer, record);
}

// A report that stopped reaching standard output stops the run: nobody reads what the files
// that follow would say.
void noteLostReport(Files& files) {
  if (platform::stdoutError() != 0) files.reportLost.store(true, std::memory_order_relaxed);
}

void printAsTheyFinish(Files& files, Schedule& schedule, Printer& printer) {
  std::size_t printed = 0;
  const std::size_t count = files.jobs.size();
  Clock::time_point drawn{};
  for (;;) {
    while (printed < count && isDone(schedule, printed)) {
      reportFile(files, printer, printed++);
      noteLostReport(files);
      static_cast<void>(holdAllocationReserve());  // taken again if a line spent it
    }
    if (printed == count || !workersRunning(schedule)) break;
    if (printer.progress &&
        Clock::now() - drawn >= std::chrono::milliseconds(kRedrawMilliseconds)) {
      const ScheduleProgress progress = progressOf(schedule);
      const std::string line =
          progressLine(progress.done, count, progress.bytes, secondsSince(printer.start),
                       files.jobs[progress.current].shown, platform::stderrColumns());
      platform::flushStdout();
      noteLostReport(files);
      writeErr("\r" + line + "\x1b[K");
      printer.progressShown = true;
      drawn = Clock::now();
    }
    // Returns at once when the file awaited is done meanwhile.
    awaitItem(schedule, printed, std::chrono::milliseconds(kRedrawMilliseconds));
  }
  // Stopped by Ctrl+C: what was done after a file that was not is reported all the same.
  for (; printed < count; ++printed) {
    if (isDone(schedule, printed)) reportFile(files, printer, printed);
  }
}

// The status line while the walk runs, on a terminal: folders listed and files found.
struct WalkShow {
  Clock::time_point start;
  Clock::time_point drawn{};
  bool shown = false;
};

void showWalk(void* context, std::uint64_t folders, std::uint64_t files) {
  WalkShow& show = *static_cast<WalkShow*>(context);
  const Clock::time_point now = Clock::now();
  if (now - show.drawn < std::chrono::milliseconds(kRedrawMilliseconds)) return;
  std::string line = "\r";  // appended, not added: GCC 12 warns wrongly on "\r" + string
  line += walkProgressLine(folders, files, secondsSince(show.start));
  line += "\x1b[K";
  writeErr(line);
  show.drawn = now;
  show.shown = true;
}

// The end of a run whose report did not reach standard output: whatever the files say, the
// caller must not take the missing lines for good news.
int lostReport(platform::ErrorCode code) {
  char text[256];
  platform::errorText(code, text, sizeof text);
  writeErr(std::string("varnok: the report cannot be written to standard output: ") + text + "\n");
  return 2;
}

// The message of a run that cannot start, on one line of standard error. It may quote what
// was typed (an option, DIR, a source folder), which is shown escaped as the file lines show a
// name: a typed control character cannot move the cursor or colour the terminal.
void refusalLine(const std::string& message) { writeErr("varnok: " + shownPath(message) + "\n"); }

int usageError(const std::string& message) {
  refusalLine(message);
  writeErr(kLibraryShortUsage);
  return 2;
}

}  // namespace

bool isLibraryForm(int argc, char** argv) {
  return argc >= 2 && std::strncmp(argv[1], "--", 2) == 0;
}

int runLibrary(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  const ParseResult parsed = parseLibraryArguments(argc, argv);
  if (parsed.outcome == ParseOutcome::help || parsed.outcome == ParseOutcome::version) {
    writeOut(parsed.outcome == ParseOutcome::help ? kLibraryFullUsage
                                                  : "varnok " VARNOK_VERSION "\n");
    platform::flushStdout();
    return platform::stdoutError() != 0 ? lostReport(platform::stdoutError()) : 0;
  }
  if (parsed.outcome == ParseOutcome::usageError) return usageError(parsed.message);
  const LibraryOptions& options = parsed.options;

  if (!holdAllocationReserve()) {
    writeErr("varnok: out of memory\n");
    return 2;
  }
  // Ctrl+C from here on ends the run after the files under way, not in their middle.
  platform::watchInterrupt();
  std::vector<FileJob> jobs;
  std::string problem;
  WalkShow walkShow{start};
  WalkWatch watch;
  if (platform::stderrIsTerminal()) {
    watch.show = showWalk;
    watch.context = &walkShow;
  }
  std::vector<FolderCopy> folders;
  const bool gathered = walkPaths(options, jobs, problem, watch, &folders);
  if (walkShow.shown) writeErr("\r\x1b[K");
  if (!gathered) {
    refusalLine(problem);
    return 2;
  }
  if (watch.interrupted) {
    // Ctrl+C during the walk: nothing was started, and the summary says so.
    const Summary summary = summarize({}, secondsSince(start), true);
    writeOut(options.json ? summaryJson(summary, options.mode)
                          : summaryLine(summary, options.mode));
    platform::flushStdout();
    if (platform::stdoutError() != 0) return lostReport(platform::stdoutError());
    return exitStatus(summary);
  }
  if (options.mode == LibraryMode::into) {
    const platform::ErrorCode code = makeFolders(options.into);
    if (code != 0) {
      char text[256];
      platform::errorText(code, text, sizeof text);
      refusalLine("--into " + options.into + ": " + text);
      return 2;
    }
  }

  Files files;
  files.jobs = std::move(jobs);
  files.mode = options.mode;
  files.plans.resize(files.jobs.size());
  files.records.resize(files.jobs.size());
  std::uint64_t budget = std::max(platform::physicalMemory() / 4, kMinimumBudget);
  // Under a limit of the address space, half of it: the rest holds the program, the walk's
  // list and the workers' stacks, and a file that fits alone is still let in alone.
  if (const std::uint64_t limit = platform::addressSpaceLimit(); limit != 0) {
    budget = std::min(budget, limit / 2);
  }
  const unsigned processors = platform::processorCount();
  const unsigned wanted = options.jobs != 0 ? options.jobs : processors;
  // No more workers than files, nor than can help.
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(
      {wanted, files.jobs.size(), std::size_t{kWorkersPerProcessor} * processors}));

  Printer printer{options, {}, platform::stderrIsTerminal(), false, start, {}};
  printer.reported.reserve(files.jobs.size());
  printer.reportedAt.assign(files.jobs.size(), kNotReported);
  // The reserves the workers will hold, and the main thread's own, must be there now: a run
  // that could not give each file its reserve is refused before it starts, rather than ended
  // in its middle by an allocation with nothing left to spend.
  if (!haveRoomFor(workers + 2)) {
    writeErr("varnok: out of memory\n");
    return 2;
  }
  Schedule schedule;
  ScheduleWork work;
  work.context = &files;
  work.prepare = planNext;
  work.perform = doJob;
  work.stopping = stopping;
  work.workerEnds = workerEnds;
  startSchedule(schedule, files.jobs.size(), workers, budget, work);
  printAsTheyFinish(files, schedule, printer);
  joinSchedule(schedule);
  copyFolderAttributes(folders);  // --into: the folders made get their originals' bits and times

  bool interrupted = false;
  for (std::size_t i = 0; i < files.jobs.size(); ++i) {
    // A file not done, or done without a record of its own: Ctrl+C or a lost report stopped it.
    if (!isDone(schedule, i) || (files.jobs[i].sameAs == 0 && !files.records[i])) {
      interrupted = true;
    }
  }
  eraseProgress(printer);
  // What killed runs left, after the files, in name order: removed by a copy into its
  // folder, named by a check.
  std::vector<std::string>& leftovers =
      options.mode == LibraryMode::check ? watch.leftovers : files.sweep.removed;
  std::sort(leftovers.begin(), leftovers.end());
  for (const std::string& path : leftovers) {
    writeOut(options.json ? leftoverJson(path, options.mode) : leftoverLine(path, options.mode));
  }
  const Summary summary = summarize(printer.reported, secondsSince(start), interrupted);
  writeOut(options.json ? summaryJson(summary, options.mode) : summaryLine(summary, options.mode));
  platform::flushStdout();
  if (platform::stdoutError() != 0) return lostReport(platform::stdoutError());
  return exitStatus(summary);
}

}  // namespace varnok
