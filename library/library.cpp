#include "library/library.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "library/allocation.h"
#include "library/copy_writer.h"
#include "library/options.h"
#include "library/printer.h"
#include "library/reasons.h"
#include "library/run.h"
#include "library/schedule.h"
#include "library/walk.h"
#include "platform/platform.h"

namespace varnok {
namespace {

constexpr std::uint64_t kMinimumBudget = std::uint64_t{1} << 30;
// Workers beyond this many per processor only wait: a file's work is a few reads, the
// conversion in memory and a few writes, and even on a slow disk four at a time per
// processor keep it busy.
constexpr unsigned kWorkersPerProcessor = 4;

void writeErr(const std::string& text) { platform::writeStderr(text.data(), text.size()); }

int usageError(const std::string& message) {
  refusalLine(message);
  writeErr(kLibraryShortUsage);
  return 2;
}

int outOfMemory() {
  writeErr("varnok: out of memory\n");
  return 2;
}

// The memory that the files let in at once may hold: a quarter of the computer's, at least
// kMinimumBudget; under a limit of the address space, half of it (the rest holds the program,
// the walk's list and the workers' stacks, and a file that fits alone is still let in alone).
std::uint64_t memoryBudget() {
  std::uint64_t budget = std::max(platform::physicalMemory() / 4, kMinimumBudget);
  if (const std::uint64_t limit = platform::addressSpaceLimit(); limit != 0) {
    budget = std::min(budget, limit / 2);
  }
  return budget;
}

// The most workers: --jobs, or one per processor, and no more than can help (and, later,
// than files).
unsigned mostWorkers(const LibraryOptions& options) {
  const unsigned processors = platform::processorCount();
  const unsigned wanted = options.jobs != 0 ? options.jobs : processors;
  return std::min(wanted, kWorkersPerProcessor * processors);
}

// True when some file was not done, or left as it was: Ctrl+C or a lost report stopped it.
bool filesInterrupted(LibraryRun& run, const Schedule& schedule) {
  for (std::size_t i = 0; i < run.fileCount(); ++i) {
    if (!schedule.isDone(i) || run.file(i).record.outcome == Outcome::leftAsItWas) return true;
  }
  return false;
}

// A check and a patch in place start their files while the walk goes on (once it has had its
// head start), and print their lines in walk order as the files end: between the walk's
// listings, or by a worker waiting for files while a listing takes long, then here. No thread
// but the workers: should none be had, the files are done here once the walk is over.
int walkAndRun(const LibraryOptions& options, LibraryRun& run, Printer& printer) {
  const unsigned most = mostWorkers(options);
  // The reserves the workers will hold and the main thread's own must be there now: a run
  // that could not give each file its reserve is refused before it starts, rather than ended
  // in its middle by an allocation with nothing left to spend.
  if (!haveRoomFor(most + 2)) return outOfMemory();
  Schedule schedule(run, most, memoryBudget());
  run.printWhileWaiting(printer, schedule);
  RunWalk watch(run, &schedule, &printer, printer.status, printer.progress, printer.start);
  std::string problem;
  const bool gathered = walkPaths(options, problem, watch);
  eraseStatus(printer.status);
  watch.over();
  run.stopPrinting();
  schedule.endItems();
  // While the files are quick, this thread takes them too, between its lines.
  printAsTheyFinish(printer, run, schedule, true);
  schedule.join();
  if (!gathered) {
    refusalLine(problem);
    return 2;
  }
  const bool interrupted = watch.interrupted || filesInterrupted(run, schedule);
  return finishReport(printer, watch.leftovers, interrupted);
}

// --into walks first: it must know that DIR is outside every folder read before it writes a
// copy. So does a run under a limit of the address space: the walk's list then has its memory
// before the workers take theirs, and a run that cannot have both is refused before any file
// starts, never ended in its middle. The lines are printed here, as the files end: the
// workers' memory is the files'.
int walkThenRun(const LibraryOptions& options, LibraryRun& run, Printer& printer) {
  RunWalk watch(run, nullptr, nullptr, printer.status, printer.progress, printer.start);
  std::string problem;
  std::vector<FolderCopy> folders;
  const bool gathered = walkPaths(options, problem, watch, &folders);
  eraseStatus(printer.status);
  watch.over();
  if (!gathered) {
    refusalLine(problem);
    return 2;
  }
  std::vector<std::string> none;
  // Ctrl+C during the walk: nothing was started, and the summary says so.
  if (watch.interrupted) return finishReport(printer, none, true);
  if (options.mode == LibraryMode::into) {
    const platform::Error code = makeFolders(options.into);
    if (code) {
      refusalLine("--into " + options.into + ": " + errorString(code));
      return 2;
    }
  }
  const std::size_t files = run.fileCount();
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(mostWorkers(options), files));
  if (!haveRoomFor(workers + 2)) return outOfMemory();
  makeRoom(printer, files);  // the room for every record, taken before any file starts
  bool interrupted = false;
  {
    Schedule schedule(run, workers, memoryBudget());
    schedule.run(files);
    printAsTheyFinish(printer, run, schedule);
    schedule.join();
    interrupted = filesInterrupted(run, schedule);
  }
  copyFolderAttributes(folders);  // --into: the folders made get their originals' bits and times
  return finishReport(printer,
                      options.mode == LibraryMode::check ? watch.leftovers : run.removedLeftovers(),
                      interrupted);
}

}  // namespace

bool isLibraryForm(int argc, char** argv) {
  return argc >= 2 && std::strncmp(argv[1], "--", 2) == 0;
}

int runLibrary(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const ParseResult parsed = parseLibraryArguments(argc, argv);
  if (parsed.outcome == ParseOutcome::help || parsed.outcome == ParseOutcome::version) {
    const std::string text =
        parsed.outcome == ParseOutcome::help ? kLibraryFullUsage : "varnok " VARNOK_VERSION "\n";
    platform::writeStdout(text.data(), text.size());
    platform::flushStdout();
    return platform::stdoutError() ? lostReport(platform::stdoutError()) : 0;
  }
  if (parsed.outcome == ParseOutcome::usageError) return usageError(parsed.message);
  const LibraryOptions& options = parsed.options;
  if (!holdAllocationReserve()) return outOfMemory();
  // Ctrl+C from here on ends the run after the files under way, not in their middle.
  platform::watchInterrupt();
  LibraryRun run(options);
  StatusLine status;
  Printer printer{.options = options,
                  .status = status,
                  .progress = platform::stderrIsTerminal(),
                  .start = start};
  const bool limited = platform::addressSpaceLimit() != 0;
  keepBlocks(!limited);
  const bool startAtOnce = options.mode != LibraryMode::into && !limited;
  return startAtOnce ? walkAndRun(options, run, printer) : walkThenRun(options, run, printer);
}

}  // namespace varnok
