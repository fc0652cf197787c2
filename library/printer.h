// The printer of a library run: each file's line (or JSON object) in walk order as the file is
// done, while the workers (and, for a check and in place, the walk) go on, the status line on
// a terminal, and at the end the leftovers and the summary; and the messages of a run that
// cannot start or whose report is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "library/options.h"
#include "library/record.h"
#include "library/run.h"
#include "library/schedule.h"
#include "platform/platform.h"

namespace varnok {

// The printer's state. The lines are printed under `lock`, by the thread that walks (between
// its listings, and once the walk is over) and, while it is long in a listing, by a worker
// that waits for files; the summary reads what was printed once the workers are joined.
struct Printer {
  const LibraryOptions& options;
  StatusLine& status;
  bool progress = false;  // the status line is drawn (standard error is a terminal)
  std::chrono::steady_clock::time_point start;
  std::mutex lock{};
  // Each record printed, kept for the summary: the room is taken as the files come, so that
  // keeping one allocates nothing; and where each file's record is in it.
  std::vector<FileRecord> reported{};
  std::vector<std::size_t> reportedAt{};
  bool unflushed = false;  // lines printed since standard output was flushed
  std::chrono::steady_clock::time_point flushed{};  // when standard output was last flushed
  // The names reported so far, in walk order: written under `lock`, read without it to tell
  // whether the next line's file is done.
  std::atomic<std::size_t> printed{0};
};

// Takes the room for the records of `files` files, before any of them starts.
void makeRoom(Printer& printer, std::size_t files);

// Prints the lines of the names whose files are done, in walk order, up to the first that is
// not, without waiting, on the calling thread: called by the walk after each listing and by
// a worker that waits for files (LibraryRun::printWhileWaiting()), so that a check or a patch
// in place shows its lines while the walk goes on; and by the thread that walked once it is
// over, between the files it takes. Returns at once, printing nothing, when the next line's
// file is not done. What was printed is written out once every name found so far is printed,
// or kRedraw after it was last written out. A report that stopped reaching standard output
// stops the run.
void printDone(Printer& printer, LibraryRun& run, const Schedule& schedule);

// Then the rest, once no more items come: prints the lines as their files end until every
// name is reported or the run stops, drawing the status line on a terminal; then what was done
// after a file that was not. A file left as it was (Ctrl+C) is not reported. With `perform`,
// the calling thread also takes files as a worker would (Schedule::performOne()) between its
// lines, while they are quick.
void printAsTheyFinish(Printer& printer, LibraryRun& run, Schedule& schedule, bool perform = false);

// The end of the report: the temporary files that killed runs left, in name order (removed by
// a copy into their folder, named by a check), and the summary. Returns the run's exit status.
int finishReport(Printer& printer, std::vector<std::string>& leftovers, bool interrupted);

// The end of a run whose report did not reach standard output: whatever the files say, the
// caller must not take the missing lines for good news. Returns 2.
int lostReport(platform::Error code);

// The message of a run that cannot start, on one line of standard error. It may quote what
// was typed (an option, DIR, a source folder), which is shown escaped as the file lines show a
// name: a typed control character cannot move the cursor or colour the terminal.
void refusalLine(const std::string& message);

}  // namespace varnok
