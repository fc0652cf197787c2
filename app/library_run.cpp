#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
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

// What the workers share, under `monitor`. Each file's FileWork belongs to the worker that
// claimed it until `finished` says otherwise; then only the printer reads it.
struct Run {
  const std::vector<FileJob>& jobs;
  LibraryMode mode;
  std::vector<FileWork> works;
  std::vector<char> finished;
  platform::Monitor monitor;
  std::size_t nextClaim = 0;
  // Files are let in to convert in the order they were claimed, each once its memory fits
  // in the budget beside the conversions running (or alone, when nothing runs).
  std::size_t nextAdmission = 0;
  std::uint64_t memoryInUse = 0;
  std::uint64_t budget = 0;
  unsigned workersRunning = 0;
  std::size_t current = 0;  // the file let in last, for the progress line
  std::size_t filesDone = 0;
  std::uint64_t bytesDone = 0;
};

void workOnFiles(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  const std::size_t count = run.jobs.size();
  for (;;) {
    platform::lockMonitor(run.monitor);
    if (run.nextClaim >= count || platform::interruptRequested()) {
      platform::unlockMonitor(run.monitor);
      break;
    }
    const std::size_t i = run.nextClaim++;
    platform::unlockMonitor(run.monitor);

    FileWork& work = run.works[i];
    prepareFile(run.jobs[i], run.mode, work);

    platform::lockMonitor(run.monitor);
    const std::uint64_t memory = work.done ? 0 : work.memory;
    while (run.nextAdmission != i ||
           (run.memoryInUse > 0 && run.memoryInUse + memory > run.budget)) {
      if (platform::interruptRequested()) {
        work.abandoned = !work.done;
        break;
      }
      platform::waitMonitor(run.monitor, kRedrawMilliseconds);
    }
    const bool admitted = !work.abandoned;
    if (admitted) {
      run.nextAdmission = i + 1;
      run.memoryInUse += memory;
      run.current = i;
    }
    platform::wakeMonitor(run.monitor);
    platform::unlockMonitor(run.monitor);

    finishFile(run.jobs[i], run.mode, work);

    platform::lockMonitor(run.monitor);
    if (admitted) run.memoryInUse -= memory;
    run.finished[i] = 1;
    ++run.filesDone;
    run.bytesDone += work.record.bytesBefore;
    platform::wakeMonitor(run.monitor);
    platform::unlockMonitor(run.monitor);
  }
  platform::lockMonitor(run.monitor);
  --run.workersRunning;
  platform::wakeMonitor(run.monitor);
  platform::unlockMonitor(run.monitor);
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

void report(Printer& printer, const FileWork& work) {
  if (work.abandoned) return;
  printer.reported.push_back(work.record);
  if (printer.options.quiet && !shownWhenQuiet(work.record)) return;
  eraseProgress(printer);
  writeOut(printer.options.json ? recordJson(work.record, printer.options.mode)
                                : recordLine(work.record));
}

void printAsTheyFinish(Run& run, Printer& printer) {
  std::size_t printed = 0;
  const std::size_t count = run.jobs.size();
  platform::lockMonitor(run.monitor);
  for (;;) {
    while (printed < count && run.finished[printed] != 0) {
      platform::unlockMonitor(run.monitor);
      report(printer, run.works[printed++]);
      platform::lockMonitor(run.monitor);
    }
    if (run.workersRunning == 0) break;
    if (printer.progress) {
      const std::string line =
          progressLine(run.filesDone, count, run.bytesDone, secondsSince(printer.start),
                       run.jobs.empty() ? std::string_view{} : run.jobs[run.current].path,
                       platform::stderrColumns());
      platform::unlockMonitor(run.monitor);
      platform::flushStdout();
      writeErr("\r" + line + "\x1b[K");
      printer.progressShown = true;
      platform::lockMonitor(run.monitor);
    }
    platform::waitMonitor(run.monitor, kRedrawMilliseconds);
  }
  platform::unlockMonitor(run.monitor);
  // Stopped by Ctrl+C: what was finished after a file that was not is reported all the same.
  for (; printed < count; ++printed) {
    if (run.finished[printed] != 0) report(printer, run.works[printed]);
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

  Run run{jobs,
          options.mode,
          std::vector<FileWork>(jobs.size()),
          std::vector<char>(jobs.size(), 0),
          {}};
  run.budget = std::max(platform::physicalMemory() / 4, kMinimumBudget);
  const unsigned wanted = options.jobs != 0 ? options.jobs : platform::processorCount();
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(wanted, jobs.size()));
  platform::initMonitor(run.monitor);

  Printer printer{options, {}, platform::stderrIsTerminal(), false, start};
  std::vector<platform::ThreadHandle> threads;
  for (unsigned w = 0; w < workers; ++w) {
    platform::ThreadHandle thread;
    platform::lockMonitor(run.monitor);
    ++run.workersRunning;
    platform::unlockMonitor(run.monitor);
    if (!platform::startThread(workOnFiles, &run, thread)) {
      platform::lockMonitor(run.monitor);
      --run.workersRunning;
      platform::unlockMonitor(run.monitor);
      break;
    }
    threads.push_back(thread);
  }
  if (threads.empty() && !jobs.empty()) {
    // No thread to be had: the files are converted here, one after the other.
    ++run.workersRunning;
    workOnFiles(&run);
  }
  printAsTheyFinish(run, printer);
  for (const platform::ThreadHandle thread : threads) platform::joinThread(thread);
  platform::destroyMonitor(run.monitor);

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
