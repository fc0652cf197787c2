#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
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
// The printer waits for the file this many lines ahead, when the walk has found it.
constexpr std::size_t kLinesPerWake = 8;
// Workers beyond this many per processor only wait: a file's work is a few reads, the
// conversion in memory and a few writes, and even on a slow disk four at a time per
// processor keep it busy.
constexpr unsigned kWorkersPerProcessor = 4;

void writeOut(const std::string& text) { platform::writeStdout(text.data(), text.size()); }
void writeErr(const std::string& text) { platform::writeStderr(text.data(), text.size()); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One file of the run: the walk's job, then its plan, and its record once it is done; none for
// a file left as it was after Ctrl+C, nor for a name reached again, which reports the first
// name's record.
struct Item {
  FileJob job;
  FilePlan plan;
  std::optional<FileRecord> record;
};

// What the walk, the workers and the printer share. The walk adds the files (while the workers
// run, for a check and in place), to a deque, whose items stay in place as it grows; its shape
// is under `lock`. A file's job is written before the schedule has it; its plan and record
// belong to the worker that claimed it until the schedule says the file is done; then only
// the printer reads them.
struct Files {
  std::deque<Item> items;
  std::mutex lock;
  LibraryMode mode = LibraryMode::check;
  bool keepTimes = false;  // --keep-times
  // Set by the printer when standard output fails: no new file starts, as after Ctrl+C.
  std::atomic<bool> reportLost{false};
  LeftoverSweep sweep;  // --into: the temporary files of killed runs removed
};

Item& itemAt(Files& files, std::size_t i) {
  const std::lock_guard<std::mutex> guard(files.lock);
  return files.items[i];
}

// True once the run should start no more files: Ctrl+C, or a report that cannot be written.
bool stopping(void* context) {
  const Files& files = *static_cast<const Files*>(context);
  return platform::interruptRequested() || files.reportLost.load(std::memory_order_relaxed);
}

// A copy of the name of file `i` as shown, taken under the lock under which a worker short of
// memory moves it into the file's record.
std::string shownName(Files& files, std::size_t i) {
  const std::lock_guard<std::mutex> guard(files.lock);
  return files.items[i].job.shown;
}

std::uint64_t planNext(void* context, std::size_t i) {
  Files& files = *static_cast<Files*>(context);
  Item& item = itemAt(files, i);
  if (item.job.sameAs != 0) return 0;  // the first name's job does the work
  if (!holdAllocationReserve()) {
    // Memory is short: the file is not started, and says so without allocating (the names
    // move into the record, the reason fits in the string itself).
    FileRecord record;
    {
      // Under the lock: the status line may be copying the name of this file meanwhile.
      const std::lock_guard<std::mutex> guard(files.lock);
      record.path = std::move(item.job.shown);
      record.output = std::move(item.job.shownOutput);
    }
    record.outcome = Outcome::failed;
    record.reason = "out of memory";
    item.plan.settled = std::move(record);
    return 0;
  }
  item.plan = planFile(item.job, files.mode);
  return item.plan.settled ? 0 : item.plan.memory;
}

std::uint64_t doJob(void* context, std::size_t i, bool admitted) {
  Files& files = *static_cast<Files*>(context);
  Item& item = itemAt(files, i);
  if (item.job.sameAs != 0) return 0;
  FilePlan& plan = item.plan;
  if (admitted) {
    item.record = runJob(item.job, plan, files.mode, files.keepTimes, &files.sweep);
  } else {
    // The run stopped before the file's turn: only a settled file has a record.
    closeInput(plan);
    item.record = std::move(plan.settled);
  }
  plan = FilePlan{};  // what the plan read is no longer needed
  return item.record ? item.record->bytesBefore : 0;
}

void workerEnds(void*) { dropAllocationReserve(); }

// The status line on a terminal's standard error: drawn by the walk while it goes on, then by
// the printer, and erased before each line of standard output and each message. One thread
// at a time draws or erases it, under `lock`, so that no line lands beside it.
struct StatusLine {
  std::mutex lock;
  bool shown = false;
};

// Erases the line; the caller holds its lock.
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

// Prints what the records say, in the order of the walk, while the workers (and, for a check
// and in place, the walk) go on; redraws the progress line on a terminal once the walk is
// over.
struct Printer {
  const LibraryOptions& options;
  StatusLine& status;
  std::vector<FileRecord> reported;
  bool progress = false;
  Clock::time_point start;
  std::vector<std::size_t> reportedAt;  // where each file's record is in `reported`
  bool unflushed = false;               // lines printed since standard output was flushed
};

// Prints the record and keeps it for the summary. The record moves into the list, whose room
// is taken as the files come, so that keeping it allocates nothing.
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

constexpr std::size_t kNotReported = ~std::size_t{0};

std::size_t itemCount(Files& files) {
  const std::lock_guard<std::mutex> guard(files.lock);
  return files.items.size();
}

// Reports file `i` once it is done. A file reached again by another name reports the record
// of the first name's job (reported before it, as it comes first) under its own name; nothing
// when that job left its file as it was.
void reportFile(Files& files, Printer& printer, std::size_t i) {
  Item& item = itemAt(files, i);
  const FileJob& job = item.job;
  if (printer.reportedAt.size() <= i) {
    // Room for the files there are now (and as many again), taken before their lines.
    const std::size_t count = itemCount(files);
    printer.reportedAt.resize(std::max(count, 2 * printer.reportedAt.size()), kNotReported);
    printer.reported.reserve(printer.reportedAt.size());
  }
  if (job.sameAs == 0) {
    if (!item.record) return;
    printer.reportedAt[i] = printer.reported.size();
    report(printer, *item.record);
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
  if (platform::stdoutError()) files.reportLost.store(true, std::memory_order_relaxed);
}

// Prints the files' lines in walk order as they are done, until every file there will be is
// reported or the run stops. While the lines wait for the walk (every file found so far is
// printed), what was printed is written out, so that a slow walk shows its lines as it goes.
void printAsTheyFinish(Files& files, Schedule& schedule, Printer& printer) {
  std::size_t printed = 0;
  Clock::time_point drawn{};
  for (;;) {
    const bool walking = moreItemsToCome(schedule);
    const std::size_t count = itemCount(schedule);
    while (printed < count && isDone(schedule, printed)) {
      reportFile(files, printer, printed++);
      noteLostReport(files);
      static_cast<void>(holdAllocationReserve());  // taken again if a line spent it
    }
    if ((printed == count && !walking) || !workersRunning(schedule)) break;
    if (printed == count && printer.unflushed) {
      platform::flushStdout();
      noteLostReport(files);
      printer.unflushed = false;
    }
    // The walk draws its own line while it goes on.
    if (printer.progress && !walking &&
        Clock::now() - drawn >= std::chrono::milliseconds(kRedrawMilliseconds)) {
      const ScheduleProgress progress = progressOf(schedule);
      const std::string line =
          progressLine(progress.done, count, progress.bytes, secondsSince(printer.start),
                       shownName(files, progress.current), platform::stderrColumns());
      platform::flushStdout();
      noteLostReport(files);
      drawStatus(printer.status, line);
      drawn = Clock::now();
    }
    // Returns at once when the file awaited is done meanwhile: a few files ahead of the next
    // line, when there are, so that the lines are printed a few at a time rather than each
    // after a wake-up of its own.
    const std::size_t awaited =
        printed < count ? std::min(printed + kLinesPerWake, count) - 1 : printed;
    awaitItem(schedule, awaited, std::chrono::milliseconds(kRedrawMilliseconds));
  }
  // Stopped by Ctrl+C: what was done after a file that was not is reported all the same.
  for (const std::size_t count = itemCount(schedule); printed < count; ++printed) {
    if (isDone(schedule, printed)) reportFile(files, printer, printed);
  }
}

// The printer on a thread of its own, while the walk goes on on the calling thread.
struct PrintingThread {
  Files& files;
  Schedule& schedule;
  Printer& printer;
};

void printOnThread(void* context) {
  PrintingThread& printing = *static_cast<PrintingThread*>(context);
  // Its lines' allocations are carried by a reserve of its own, as on the main thread.
  if (holdAllocationReserve()) {
    printAsTheyFinish(printing.files, printing.schedule, printing.printer);
  } else {
    printing.files.reportLost.store(true, std::memory_order_relaxed);
  }
  dropAllocationReserve();
}

// What the walk's callbacks reach: the files it takes, the schedule that starts them at once
// (a check, in place) or after the walk (--into), and the status line it draws on a terminal:
// folders listed and files found.
struct Walking {
  Files& files;
  Schedule& schedule;
  StatusLine& status;
  bool startAtOnce = false;
  bool progress = false;
  Clock::time_point start;
  Clock::time_point drawn{};
  std::vector<FileJob> pending;
};

void showWalk(void* context, std::uint64_t folders, std::uint64_t found) {
  Walking& walking = *static_cast<Walking*>(context);
  if (!walking.progress) return;
  const Clock::time_point now = Clock::now();
  if (now - walking.drawn < std::chrono::milliseconds(kRedrawMilliseconds)) return;
  drawStatus(walking.status, walkProgressLine(folders, found, secondsSince(walking.start)));
  walking.drawn = now;
}

bool walkStopping(void* context) { return stopping(&static_cast<Walking*>(context)->files); }

// The walk's jobs wait in `pending` (the walk's own) until the next listing, then join the
// files under one lock and start, in groups: the workers are woken once a folder rather than
// once a file.
void takeFile(void* context, FileJob& job) {
  static_cast<Walking*>(context)->pending.push_back(std::move(job));
}

void startTaken(void* context) {
  Walking& walking = *static_cast<Walking*>(context);
  std::size_t count = 0;
  {
    const std::lock_guard<std::mutex> guard(walking.files.lock);
    for (FileJob& job : walking.pending) walking.files.items.push_back({std::move(job), {}, {}});
    count = walking.files.items.size();
  }
  walking.pending.clear();
  if (walking.startAtOnce) addItems(walking.schedule, count);
}

// A link to a folder that the walk passes over is named, so that a library of linked folders
// is not taken for an empty one.
void passLink(void* context, const std::string& shown) {
  Walking& walking = *static_cast<Walking*>(context);
  const std::string message =
      "varnok: " + shownPath(shown) + ": a link to a folder, not followed\n";
  const std::lock_guard<std::mutex> guard(walking.status.lock);
  eraseHeld(walking.status);
  writeErr(message);
}

// The end of a run whose report did not reach standard output: whatever the files say, the
// caller must not take the missing lines for good news.
int lostReport(platform::Error code) {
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
    return platform::stdoutError() ? lostReport(platform::stdoutError()) : 0;
  }
  if (parsed.outcome == ParseOutcome::usageError) return usageError(parsed.message);
  const LibraryOptions& options = parsed.options;

  if (!holdAllocationReserve()) {
    writeErr("varnok: out of memory\n");
    return 2;
  }
  // Ctrl+C from here on ends the run after the files under way, not in their middle.
  platform::watchInterrupt();
  Files files;
  files.mode = options.mode;
  files.keepTimes = options.keepTimes;
  std::uint64_t budget = std::max(platform::physicalMemory() / 4, kMinimumBudget);
  // Under a limit of the address space, half of it: the rest holds the program, the walk's
  // list and the workers' stacks, and a file that fits alone is still let in alone.
  if (const std::uint64_t limit = platform::addressSpaceLimit(); limit != 0) {
    budget = std::min(budget, limit / 2);
  }
  const unsigned processors = platform::processorCount();
  const unsigned wanted = options.jobs != 0 ? options.jobs : processors;
  // No more workers than can help (and, below, than files).
  const unsigned most = std::min(wanted, kWorkersPerProcessor * processors);
  Schedule schedule;
  ScheduleWork work;
  work.context = &files;
  work.prepare = planNext;
  work.perform = doJob;
  work.stopping = stopping;
  work.workerEnds = workerEnds;
  StatusLine status;
  Printer printer{options, status, {}, platform::stderrIsTerminal(), start, {}};

  // A check and a patch in place start each file as the walk takes it, and print its line
  // while the walk goes on: the printer then runs on a thread of its own. --into walks
  // first: it must know that DIR is outside every folder read before it writes a copy. So
  // does a run under a limit of the address space: the walk's list then has its memory
  // before the workers take theirs, and a run that cannot have both is refused before any
  // file starts, never ended in its middle.
  Walking walking{files,
                  schedule,
                  status,
                  options.mode != LibraryMode::into && platform::addressSpaceLimit() == 0,
                  platform::stderrIsTerminal(),
                  start,
                  {},
                  {}};
  PrintingThread printing{files, schedule, printer};
  std::thread printerThread;
  if (walking.startAtOnce) {
    // The reserves the workers will hold, the printer's and the main thread's own, must be
    // there now: a run that could not give each file its reserve is refused before it
    // starts, rather than ended in its middle by an allocation with nothing left to spend.
    if (!haveRoomFor(most + 3)) {
      writeErr("varnok: out of memory\n");
      return 2;
    }
    openSchedule(schedule, most, budget, work);
    walking.startAtOnce = platform::startThread(printerThread, printOnThread, &printing);
  }
  std::string problem;
  WalkWatch watch;
  watch.show = showWalk;
  watch.taken = takeFile;
  watch.listing = startTaken;
  watch.linkPassed = passLink;
  watch.stopping = walkStopping;
  watch.context = &walking;
  std::vector<FolderCopy> folders;
  std::vector<FileJob> unused;  // every job goes to takeFile()
  const bool gathered = walkPaths(options, unused, problem, watch, &folders);
  eraseStatus(status);
  startTaken(&walking);  // the files found since the last listing
  if (walking.startAtOnce) {
    endItems(schedule);
    printerThread.join();
  }
  if (!gathered) {
    joinSchedule(schedule);
    refusalLine(problem);
    return 2;
  }
  if (!walking.startAtOnce) {
    if (watch.interrupted) {
      // Ctrl+C during the walk: nothing was started, and the summary says so.
      const Summary summary = summarize({}, secondsSince(start), true);
      writeOut(options.json ? summaryJson(summary, options.mode)
                            : summaryLine(summary, options.mode));
      platform::flushStdout();
      if (platform::stdoutError()) return lostReport(platform::stdoutError());
      return exitStatus(summary);
    }
    if (options.mode == LibraryMode::into) {
      const platform::Error code = makeFolders(options.into);
      if (code) {
        char text[256];
        platform::errorText(code, text, sizeof text);
        refusalLine("--into " + options.into + ": " + text);
        return 2;
      }
    }
    // No more workers than files.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(most, files.items.size()));
    if (!haveRoomFor(workers + 2)) {
      writeErr("varnok: out of memory\n");
      return 2;
    }
    // The room for every record, taken before any file starts.
    printer.reported.reserve(files.items.size());
    printer.reportedAt.assign(files.items.size(), kNotReported);
    startSchedule(schedule, files.items.size(), workers, budget, work);
    printAsTheyFinish(files, schedule, printer);
  }
  joinSchedule(schedule);
  copyFolderAttributes(folders);  // --into: the folders made get their originals' bits and times

  // The walk stopped by Ctrl+C, or a file not done, or done without a record of its own:
  // Ctrl+C or a lost report stopped it.
  bool interrupted = watch.interrupted;
  for (std::size_t i = 0; i < files.items.size(); ++i) {
    const Item& item = files.items[i];
    if (!isDone(schedule, i) || (item.job.sameAs == 0 && !item.record)) interrupted = true;
  }
  eraseStatus(status);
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
  if (platform::stdoutError()) return lostReport(platform::stdoutError());
  return exitStatus(summary);
}

}  // namespace varnok
