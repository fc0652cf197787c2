#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/allocation.h"
#include "app/library.h"
#include "app/library_file.h"
#include "app/library_options.h"
#include "app/library_report.h"
#include "app/library_walk.h"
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

// What the workers share. Each file's FileWork belongs to the worker that claimed it until
// `finished` says otherwise; then only the printer reads it. A file that finishes wakes the
// printer only when it is the one the printer waits for, and a file let in or a release of
// memory wakes only the one worker that can go on: the one holding the next file to let in.
struct Run {
  std::vector<FileJob> jobs;
  LibraryMode mode = LibraryMode::check;
  std::vector<FileWork> works;
  std::atomic<std::size_t> nextClaim{0};
  std::atomic<std::size_t> current{0};  // the file let in last, for the progress line
  // Set by the printer when standard output fails: no new file starts, as after Ctrl+C.
  std::atomic<bool> reportLost{false};

  // Under `admission`: files are let in to convert in the order they were claimed, each once
  // its memory fits in the budget beside the conversions running (or alone, when none runs).
  // `waiterFor[i]` is the wake-up of the worker that waits to let file i in, if one does.
  std::mutex admission;
  std::size_t nextAdmission = 0;
  std::uint64_t memoryInUse = 0;
  std::uint64_t budget = 0;
  std::vector<std::condition_variable*> waiterFor;

  // Under `progress`: what the printer reads.
  platform::Monitor progress;
  std::vector<char> finished;
  unsigned workersRunning = 0;
  std::size_t filesDone = 0;
  std::uint64_t bytesDone = 0;
  std::size_t printerWaitsFor = ~std::size_t{0};
};

// True once the run should start no more files: Ctrl+C, or a report that cannot be written.
bool stopping(const Run& run) {
  return platform::interruptRequested() || run.reportLost.load(std::memory_order_relaxed);
}

// Wakes the worker that waits to let the next file in, if one does; it alone can go on. Under
// the admission lock, so that the wake-up cannot outlive its worker.
void wakeNextAdmission(Run& run) {
  if (run.nextAdmission < run.waiterFor.size()) {
    if (std::condition_variable* waiter = run.waiterFor[run.nextAdmission]) waiter->notify_one();
  }
}

// Lets file `i` in once it is its turn and its memory fits, waiting on `wake`. False when
// the run stops first (the wait looks at that every redraw period).
bool admit(Run& run, std::size_t i, std::uint64_t memory, std::condition_variable& wake) {
  std::unique_lock<std::mutex> lock(run.admission);
  while (run.nextAdmission != i ||
         (run.memoryInUse != 0 && run.memoryInUse + memory > run.budget)) {
    if (stopping(run)) return false;
    run.waiterFor[i] = &wake;
    wake.wait_for(lock, std::chrono::milliseconds(kRedrawMilliseconds));
    run.waiterFor[i] = nullptr;
  }
  run.nextAdmission = i + 1;
  run.memoryInUse += memory;
  wakeNextAdmission(run);
  return true;
}

void release(Run& run, std::uint64_t memory) {
  const std::lock_guard<std::mutex> lock(run.admission);
  run.memoryInUse -= memory;
  wakeNextAdmission(run);
}

void workOnFiles(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  const std::size_t count = run.jobs.size();
  std::condition_variable admissionWake;  // this worker's own, while it waits to let a file in
  for (;;) {
    if (stopping(run)) break;
    const std::size_t i = run.nextClaim.fetch_add(1);
    if (i >= count) break;

    FileWork& work = run.works[i];
    const bool started = holdAllocationReserve();
    if (started) {
      prepareFile(run.jobs[i], run.mode, work);
    } else {
      // Memory is short: the file is not started, and says so without allocating (the names
      // move into the record, the reason fits in the string itself).
      work.record.path = std::move(run.jobs[i].path);
      work.record.output = std::move(run.jobs[i].output);
      work.record.outcome = Outcome::failed;
      work.record.reason = "out of memory";
      work.done = true;
    }
    const std::uint64_t memory = work.done ? 0 : work.memory;
    const bool admitted = admit(run, i, memory, admissionWake);
    if (!admitted && !work.done) work.abandoned = true;
    if (admitted && started) run.current.store(i, std::memory_order_relaxed);
    finishFile(run.jobs[i], run.mode, work);
    if (admitted) release(run, memory);

    platform::lockMonitor(run.progress);
    run.finished[i] = 1;
    ++run.filesDone;
    run.bytesDone += work.record.bytesBefore;
    const bool wake = run.printerWaitsFor == i;
    platform::unlockMonitor(run.progress);
    if (wake) platform::wakeMonitor(run.progress);
  }
  dropAllocationReserve();
  platform::lockMonitor(run.progress);
  --run.workersRunning;
  platform::unlockMonitor(run.progress);
  platform::wakeMonitor(run.progress);
}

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

// Reports file `i` once it is finished. A file reached again by another name reports the
// outcome of the first name's job (reported before it, as it comes first) under its own
// name; nothing when that job was abandoned.
void reportFile(Run& run, Printer& printer, std::size_t i) {
  const FileJob& job = run.jobs[i];
  if (job.sameAs == 0) {
    if (run.works[i].abandoned) return;
    printer.reportedAt[i] = printer.reported.size();
    report(printer, run.works[i].record);
    return;
  }
  const std::size_t first = job.sameAs - 1;
  if (run.works[first].abandoned || run.finished[first] == 0) return;
  FileRecord record = printer.reported[printer.reportedAt[first]];
  record.path = job.shown;
  record.output = job.shownOutput;
  report(printer, record);
}

// A report that stopped reaching standard output stops the run: nobody reads what the files
// that follow would say.
void noteLostReport(Run& run) {
  if (platform::stdoutError() != 0) run.reportLost.store(true, std::memory_order_relaxed);
}

void printAsTheyFinish(Run& run, Printer& printer) {
  std::size_t printed = 0;
  const std::size_t count = run.jobs.size();
  Clock::time_point drawn{};
  platform::lockMonitor(run.progress);
  for (;;) {
    while (printed < count && run.finished[printed] != 0) {
      platform::unlockMonitor(run.progress);
      reportFile(run, printer, printed++);
      noteLostReport(run);
      static_cast<void>(holdAllocationReserve());  // taken again if a line spent it
      platform::lockMonitor(run.progress);
    }
    if (run.workersRunning == 0) break;
    run.printerWaitsFor = printed;
    if (printer.progress &&
        Clock::now() - drawn >= std::chrono::milliseconds(kRedrawMilliseconds)) {
      const std::string line = progressLine(
          run.filesDone, count, run.bytesDone, secondsSince(printer.start),
          run.jobs[run.current.load(std::memory_order_relaxed)].shown, platform::stderrColumns());
      platform::unlockMonitor(run.progress);
      platform::flushStdout();
      noteLostReport(run);
      writeErr("\r" + line + "\x1b[K");
      printer.progressShown = true;
      drawn = Clock::now();
      platform::lockMonitor(run.progress);
      // The file awaited may have finished meanwhile, its wake-up unheard.
      if (printed < count && run.finished[printed] != 0) continue;
    }
    platform::waitMonitor(run.progress, kRedrawMilliseconds);
  }
  platform::unlockMonitor(run.progress);
  // Stopped by Ctrl+C: what was finished after a file that was not is reported all the same.
  for (; printed < count; ++printed) {
    if (run.finished[printed] != 0) reportFile(run, printer, printed);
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
  writeErr("\r" + walkProgressLine(folders, files, secondsSince(show.start)) + "\x1b[K");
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

int usageError(const std::string& message) {
  writeErr("varnok: " + message + "\n" + kLibraryShortUsage);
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
    writeOut(parsed.outcome == ParseOutcome::help ? kLibraryFullUsage : "varnok 1.0\n");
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
  const bool gathered = gatherFiles(options, jobs, problem, watch, &folders);
  if (walkShow.shown) writeErr("\r\x1b[K");
  if (!gathered) {
    writeErr("varnok: " + problem + "\n");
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
      writeErr("varnok: --into " + options.into + ": " + text + "\n");
      return 2;
    }
  }

  Run run;
  run.jobs = std::move(jobs);
  run.mode = options.mode;
  run.works.resize(run.jobs.size());
  run.finished.assign(run.jobs.size(), 0);
  run.waiterFor.assign(run.jobs.size(), nullptr);
  run.budget = std::max(platform::physicalMemory() / 4, kMinimumBudget);
  // Under a limit of the address space, half of it: the rest holds the program, the walk's
  // list and the workers' stacks, and a file that fits alone is still let in alone.
  if (const std::uint64_t limit = platform::addressSpaceLimit(); limit != 0) {
    run.budget = std::min(run.budget, limit / 2);
  }
  const unsigned processors = platform::processorCount();
  const unsigned wanted = options.jobs != 0 ? options.jobs : processors;
  // No more workers than files, nor than can help.
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(
      {wanted, run.jobs.size(), std::size_t{kWorkersPerProcessor} * processors}));
  platform::initMonitor(run.progress);

  Printer printer{options, {}, platform::stderrIsTerminal(), false, start, {}};
  printer.reported.reserve(run.jobs.size());
  printer.reportedAt.assign(run.jobs.size(), 0);
  // The reserves the workers will hold, and the main thread's own, must be there now: a run
  // that could not give each file its reserve is refused before it starts, rather than ended
  // in its middle by an allocation with nothing left to spend.
  if (!haveRoomFor(workers + 2)) {
    writeErr("varnok: out of memory\n");
    return 2;
  }
  std::vector<platform::ThreadHandle> threads;
  for (unsigned w = 0; w < workers; ++w) {
    platform::ThreadHandle thread;
    platform::lockMonitor(run.progress);
    ++run.workersRunning;
    platform::unlockMonitor(run.progress);
    if (!platform::startThread(workOnFiles, &run, thread)) {
      platform::lockMonitor(run.progress);
      --run.workersRunning;
      platform::unlockMonitor(run.progress);
      break;
    }
    threads.push_back(thread);
  }
  if (threads.empty() && !run.jobs.empty()) {
    // No thread to be had: the files are converted here, one after the other.
    ++run.workersRunning;
    workOnFiles(&run);
  }
  printAsTheyFinish(run, printer);
  for (const platform::ThreadHandle thread : threads) platform::joinThread(thread);
  platform::destroyMonitor(run.progress);
  finishFolders(folders);  // --into: the folders made get their originals' bits and times

  const bool interrupted =
      std::any_of(run.works.begin(), run.works.end(),
                  [&](const FileWork& w) { return w.abandoned; }) ||
      std::find(run.finished.begin(), run.finished.end(), 0) != run.finished.end();
  const Summary summary = summarize(printer.reported, secondsSince(start), interrupted);
  eraseProgress(printer);
  writeOut(options.json ? summaryJson(summary, options.mode) : summaryLine(summary, options.mode));
  platform::flushStdout();
  if (platform::stdoutError() != 0) return lostReport(platform::stdoutError());
  return exitStatus(summary);
}

}  // namespace varnok
