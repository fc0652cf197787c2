// The printer of a library run: each file's line (or JSON object) in walk order as the file is
// done, while the workers (and, for a check and in place, the walk) go on, the status line on
// a terminal, and at the end the leftovers and the summary; and the messages of a run that
// cannot start or whose report is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "library/options.h"
#include "library/record.h"
#include "library/run.h"
#include "library/schedule.h"
#include "platform/platform.h"

namespace varnok {

struct Printer {
  const LibraryOptions& options;
  StatusLine& status;
  bool progress = false;  // the status line is drawn (standard error is a terminal)
  std::chrono::steady_clock::time_point start;
  // Each record printed, kept for the summary: the room is taken as the files come, so that
  // keeping one allocates nothing; and where each file's record is in it.
  std::vector<FileRecord> reported{};
  std::vector<std::size_t> reportedAt{};
  bool unflushed = false;  // lines printed since standard output was flushed
};

// Takes the room for the records of `files` files, before any of them starts.
void makeRoom(Printer& printer, std::size_t files);

// Prints the names' lines in walk order as their files are done, until every name there will
// be is reported or the run stops; then what was done after a file that was not. A file left
// as it was (Ctrl+C) is not reported. While the lines wait for the walk (every name found so
// far is printed), what was printed is written out, so that a slow walk shows its lines as it
// goes. A report that stopped reaching standard output stops the run.
void printAsTheyFinish(Printer& printer, LibraryRun& run, Schedule& schedule);

// The same on a thread of its own, while the walk goes on on the calling thread. False when no
// thread could be started.
class PrintingThread {
 public:
  PrintingThread(Printer& printer, LibraryRun& run, Schedule& schedule)
      : printer_(printer), run_(run), schedule_(schedule) {}
  [[nodiscard]] bool start();
  void join();

 private:
  void print();
  Printer& printer_;
  LibraryRun& run_;
  Schedule& schedule_;
  std::thread thread_;
};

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
