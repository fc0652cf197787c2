// The state of one library run, and its owner: the files the walk found, each with its job
// (read-only once the walk took it), its plan while it is under way and its record once done,
// and the names the report gives, in walk order. A file reached again by another name is one
// file with two names: its job runs once, and its record is reported under each. The run is
// the schedule's work (each file an item) and the walk's watch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "library/job.h"
#include "library/options.h"
#include "library/schedule.h"
#include "library/walk.h"

namespace varnok {

struct Printer;

// One file of the run. Its job is written before the schedule has it and never after; its
// plan and record belong to the worker that claimed it until the schedule says the file is
// done; then only the printer reads the record.
struct RunFile {
  FileJob job;
  FilePlan plan;
  FileRecord record;
};

// One line of the report: the file it reports and the job whose names it shows (the file's
// own, or that of another name of the file).
struct RunName {
  std::size_t file = 0;
  const FileJob* names = nullptr;
};

class LibraryRun final : public ScheduleWork {
 public:
  explicit LibraryRun(const LibraryOptions& options) : options_(options) {}

  // The walk's jobs join the run, in walk order, under one lock: a file met first becomes a
  // file of the run; another name of one (`FileJob::sameAs`) a name of that file only.
  // Returns the files there are now.
  std::size_t take(std::vector<FileJob>& jobs);

  std::size_t fileCount() const;
  std::size_t nameCount() const;
  // The file or name `i` (one there is); what it refers to stays in place as more come.
  RunFile& file(std::size_t i);
  const RunName& name(std::size_t i) const;

  // While the walk goes on, a worker that has waited kIdleLook for files prints the lines
  // that then can be (printDone()), with `printer`, of the files in `schedule`: the thread
  // that walks prints them between its listings, but may be long in one (a network share).
  // Once the walk is over that thread prints alone (stopPrinting()).
  void printWhileWaiting(Printer& printer, const Schedule& schedule) {
    schedule_ = &schedule;
    printer_.store(&printer);
  }
  void stopPrinting() { printer_.store(nullptr); }

  // Set by the printer when standard output fails: no new file starts, as after Ctrl+C.
  void loseReport() { reportLost_.store(true, std::memory_order_relaxed); }
  // --into: the temporary files of killed runs removed, as shown.
  std::vector<std::string>& removedLeftovers() { return sweep_.removed; }

  // The schedule's work on file `i`: its plan (none when memory is short: the file fails
  // without starting), then its job, or its end as it stands when the run stops before its
  // turn.
  std::uint64_t prepare(std::size_t i) override;
  std::uint64_t perform(std::size_t i, bool admitted) override;
  void waited() override;
  // True once the run should start no more files: Ctrl+C, or a report that cannot be written.
  bool stopping() override;
  void workerEnds() override;

 private:
  const LibraryOptions& options_;
  // The files and names, in deques whose items stay in place as they grow; their shape is
  // under `lock_`.
  mutable std::mutex lock_;
  std::deque<RunFile> files_;
  std::deque<FileJob> otherNames_;  // the jobs of the second and later names of a file
  std::deque<RunName> names_;
  std::atomic<bool> reportLost_{false};
  LeftoverSweep sweep_;
  std::atomic<Printer*> printer_{nullptr};
  const Schedule* schedule_ = nullptr;
};

// How often the status line is drawn again, at most.
inline constexpr std::chrono::milliseconds kRedraw{100};

double secondsSince(std::chrono::steady_clock::time_point start);

// The status line on a terminal's standard error: drawn by the walk while it goes on, then by
// the printer, and erased before each line of standard output and each message. One thread
// at a time draws or erases it, under `lock`, so that no line lands beside it.
struct StatusLine {
  std::mutex lock;
  bool shown = false;
};

void eraseStatus(StatusLine& status);
// Erases the line; the caller holds its lock.
void eraseHeld(StatusLine& status);
void drawStatus(StatusLine& status, const std::string& line);

// How long the walk of a check or a patch in place goes on alone before its files start: a
// walk of a local library is over within it, and its files then start with the workers' whole
// work before them, rather than be handed out folder by folder to workers that wait for them
// and wake (a tenth of the run, or more, for a few hundred songs). A slow walk (a network
// share, a tree of many thousand folders) starts its files once it is over.
inline constexpr std::chrono::milliseconds kHeadStart{20};

// The walk's watch for a run: the jobs it takes join the run at the next listing, in groups
// (the workers are woken once a folder rather than once a file), and, when `schedule` is given
// (a check, in place), are started from the first listing after the walk's head start on,
// `printer` then printing at each listing the lines of files done so far; on a terminal
// (`progress`) the status line shows the folders listed and files found; a link to a folder
// passed over is named.
class RunWalk final : public WalkWatch {
 public:
  RunWalk(LibraryRun& run, Schedule* schedule, Printer* printer, StatusLine& status, bool progress,
          std::chrono::steady_clock::time_point start)
      : run_(run),
        schedule_(schedule),
        printer_(printer),
        status_(status),
        progress_(progress),
        start_(start) {}

  void show(std::uint64_t folders, std::uint64_t files) override;
  void take(FileJob& job) override { pending_.push_back(std::move(job)); }
  void listing() override;
  // Once the walk is over: the files found since the last listing join the run, and the
  // schedule, head start or not.
  void over();
  void linkPassed(const std::string& shown) override;
  bool stopping() override { return run_.stopping(); }

 private:
  LibraryRun& run_;
  Schedule* schedule_;
  Printer* printer_;
  StatusLine& status_;
  bool progress_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_{};
  std::vector<FileJob> pending_;
  bool started_ = false;  // the files start as they are found: the head start is over
};

}  // namespace varnok
