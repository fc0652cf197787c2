#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

void writeOut(const std::string& text) { platform::writeStdout(text.data(), text.size()); }
void writeErr(const std::string& text) { platform::writeStderr(text.data(), text.size()); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the workers share. Each file's FileWork belongs to the worker that claimed it until
// `finished` says otherwise; then only the printer reads it. Two monitors, so that a file
// that finishes wakes the printer only when it is the one the printer waits for, and a file
// let in wakes only the workers that wait to be.
struct Run {
  std::vector<FileJob> jobs;
  LibraryMode mode = LibraryMode::check;
  std::vector<FileWork> works;
  std::atomic<std::size_t> nextClaim{0};
  std::atomic<std::size_t> current{0};  // the file let in last, for the progress line

  // Under `admission`: files are let in to convert in the order they were claimed, each once
  // its memory fits in the budget beside the conversions running (or alone, when none runs).
  platform::Monitor admission;
  std::size_t nextAdmission = 0;
  std::uint64_t memoryInUse = 0;
  std::uint64_t budget = 0;
  unsigned waitingForAdmission = 0;

  // Under `progress`: what the printer reads.
  platform::Monitor progress;
  std::vector<char> finished;
  unsigned workersRunning = 0;
  std::size_t filesDone = 0;
  std::uint64_t bytesDone = 0;
  std::size_t printerWaitsFor = ~std::size_t{0};
};

// Lets file `i` in once it is its turn and its memory fits. False when Ctrl+C came first.
bool admit(Run& run, std::size_t i, std::uint64_t memory) {
  bool admitted = true;
  platform::lockMonitor(run.admission);
  const auto fits = [&] {
    return run.nextAdmission == i &&
           (run.memoryInUse == 0 || run.memoryInUse + memory <= run.budget);
  };
  if (!fits()) {
    ++run.waitingForAdmission;
    while (!fits()) {
      if (platform::interruptRequested()) {
        admitted = false;
        break;
      }
      platform::waitMonitor(run.admission, kRedrawMilliseconds);
    }
    --run.waitingForAdmission;
  }
  if (admitted) {
    run.nextAdmission = i + 1;
    run.memoryInUse += memory;
  }
  const bool wake = run.waitingForAdmission > 0;
  platform::unlockMonitor(run.admission);
  if (wake) platform::wakeMonitor(run.admission);
  return admitted;
}

void release(Run& run, std::uint64_t memory) {
  platform::lockMonitor(run.admission);
  run.memoryInUse -= memory;
  const bool wake = run.waitingForAdmission > 0;
  platform::unlockMonitor(run.admission);
  if (wake) platform::wakeMonitor(run.admission);
}

void workOnFiles(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  const std::size_t count = run.jobs.size();
  for (;;) {
    if (platform::interruptRequested()) break;
    const std::size_t i = run.nextClaim.fetch_add(1);
    if (i >= count) break;

    FileWork& work = run.works[i];
    prepareFile(run.jobs[i], run.mode, work);
    const std::uint64_t memory = work.done ? 0 : work.memory;
    const bool admitted = admit(run, i, memory);
    if (!admitted && !work.done) work.abandoned = true;
    if (admitted) run.current.store(i, std::memory_order_relaxed);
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
};

void eraseProgress(Printer& printer) {
  if (!printer.progressShown) return;
  writeErr("\r\x1b[K");
  printer.progressShown = false;
}

void report(Printer& printer, const FileRecord& record) {
  printer.reported.push_back(record);
  if (printer.options.quiet && !shownWhenQuiet(record)) return;
  eraseProgress(printer);
  writeOut(printer.options.json ? recordJson(record, printer.options.mode)
                                : recordLine(record, printer.options.mode));
}

// Reports file `i` once it is finished. A file reached again by another name reports the
// outcome of the first name's job (finished before it, as it comes first), under its own
// name; nothing when that job was abandoned.
void reportFile(Run& run, Printer& printer, std::size_t i) {
  const FileJob& job = run.jobs[i];
  if (job.sameAs == 0) {
    if (!run.works[i].abandoned) report(printer, run.works[i].record);
    return;
  }
  const std::size_t first = job.sameAs - 1;
  const FileWork& done = run.works[first];
  if (done.abandoned || run.finished[first] == 0) return;
  FileRecord record = done.record;
  record.path = job.path;
  record.output = job.output;
  report(printer, record);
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
      platform::lockMonitor(run.progress);
    }
    if (run.workersRunning == 0) break;
    run.printerWaitsFor = printed;
    if (printer.progress &&
        Clock::now() - drawn >= std::chrono::milliseconds(kRedrawMilliseconds)) {
      const std::string line = progressLine(
          run.filesDone, count, run.bytesDone, secondsSince(printer.start),
          run.jobs[run.current.load(std::memory_order_relaxed)].path, platform::stderrColumns());
      platform::unlockMonitor(run.progress);
      platform::flushStdout();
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
    return 0;
  }
  if (parsed.outcome == ParseOutcome::usageError) return usageError(parsed.message);
  const LibraryOptions& options = parsed.options;

  // Ctrl+C from here on ends the run after the files under way, not in their middle.
  platform::watchInterrupt();
  std::vector<FileJob> jobs;
  std::string problem;
  if (!gatherFiles(options, jobs, problem)) {
    writeErr("varnok: " + problem + "\n");
    return 2;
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
  run.budget = std::max(platform::physicalMemory() / 4, kMinimumBudget);
  const unsigned wanted = options.jobs != 0 ? options.jobs : platform::processorCount();
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(wanted, run.jobs.size()));
  platform::initMonitor(run.admission);
  platform::initMonitor(run.progress);

  Printer printer{options, {}, platform::stderrIsTerminal(), false, start};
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
  platform::destroyMonitor(run.admission);

  const bool interrupted =
      std::any_of(run.works.begin(), run.works.end(),
                  [&](const FileWork& w) { return w.abandoned; }) ||
      std::find(run.finished.begin(), run.finished.end(), 0) != run.finished.end();
  const Summary summary = summarize(printer.reported, secondsSince(start), interrupted);
  eraseProgress(printer);
  writeOut(options.json ? summaryJson(summary, options.mode) : summaryLine(summary, options.mode));
  platform::flushStdout();
  return exitStatus(summary);
}

}  // namespace varnok
