// The order of a library run's files and the memory they hold: a pool of workers. Each worker
// claims the next item in the walk's order and prepares it (which tells the memory it will
// hold), then lets it in once its memory fits in the budget beside the items let in and not yet
// done (or alone, when none is). An item that must wait queues, and the items that come after
// it queue behind it, so that a large one is never passed over for ever; while none waits, an
// item that fits goes on at once, without a lock. A wake-up goes only to the thread that can
// go on: the first waiter, when its memory fits, or the reader waiting for the item it awaits.
// The items may all be known at the start, or come while the schedule runs (a walk that goes
// on). A few workers start as the first items come, and more only while items take long: a
// worker's start costs more than it saves on quick ones; the caller may take items too, in the
// place of a worker not started. Nothing here knows of files: an item is a number, and its
// work is the caller's ScheduleWork.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok {

// The workers started as the first items come; one more each time an item took kSlowItem or
// longer while items are left unclaimed (a worker's first item, whose time holds its thread's
// start, kSlowFirstItem). A check of a song on a local disk takes some 25 µs,
// a worker's start some 50; on a share or a slow disk, or for a copy, an item takes
// milliseconds and the workers grow to their limit within the first items. So do they when
// quick items wait in such numbers that one more worker saves kWorkerPays on them: what a
// worker's start costs a run of many small files (its own start, and what it takes from the
// others), as measured, with a margin. Five first workers, beside the thread that walked (which
// takes quick items too once the walk is over): a check of 200 songs walked first took 5 %
// less than with four, and no less with six or eight.
inline constexpr unsigned kFirstWorkers = 5;
// How long an idle worker waits for items to come before it says so (ScheduleWork::waited()).
inline constexpr std::chrono::milliseconds kIdleLook{100};
inline constexpr std::chrono::microseconds kSlowItem{500};
inline constexpr std::chrono::microseconds kSlowFirstItem{2000};
inline constexpr std::chrono::microseconds kWorkerPays{1000};

// True when one more worker beside `workers` would save more than its start costs, after an
// item that took `took` with `left` items unclaimed: the item took long (a slow disk or share,
// a large copy) and another waits, or so many quick items wait that one more worker saves
// kWorkerPays on them (with w workers, the time they have left, as long as this item took for
// each, divided by w, and with one more by w + 1: it saves that time divided by w (w + 1)).
bool anotherWorkerPays(std::chrono::steady_clock::duration took, std::size_t left,
                       std::uint64_t workers);

// What the workers do with the items. Each call but the last is made on a worker, or on the
// thread that takes an item in a worker's place (Schedule::performOne()), for the items it
// claims; several of them call at the same time.
class ScheduleWork {
 public:
  // Readies `item` and returns the memory that performing it will hold.
  virtual std::uint64_t prepare(std::size_t item) = 0;
  // Then, on the same worker, once the item is let in (`admitted`), or at once when the run
  // stops before its turn (not `admitted`): does or drops the item. Returns the bytes that the
  // progress counts as done.
  virtual std::uint64_t perform(std::size_t item, bool admitted) = 0;
  // Called on a worker that has waited kIdleLook for items to come, with nothing held: the
  // items come slowly (a walk long in a listing).
  virtual void waited() {}
  // True once no item should start any more (looked at before each claim and while an item
  // waits for its turn).
  virtual bool stopping() = 0;
  // Called on each worker as it ends (to give back what the thread holds).
  virtual void workerEnds() {}

 protected:
  ~ScheduleWork() = default;
};

// What the reader sees of a schedule under way.
struct ScheduleProgress {
  std::size_t done = 0;     // items performed or dropped
  std::uint64_t bytes = 0;  // the sum of what perform returned
  std::size_t current = 0;  // the item let in last
};

// Each item's end, in chunks that are never moved once made, so that a reader may look at an
// item while more are added: chunk k holds 2^(kFirstDoneBits + k) items, and
// kDoneChunks of them hold more items than memory could.
inline constexpr unsigned kFirstDoneBits = 10;
inline constexpr unsigned kDoneChunks = 48;

class Schedule {
 public:
  // A schedule with no item yet, for `work`, which must outlive it: up to `workers` workers
  // (at most one an item: kFirstWorkers at once, and one more each time an item takes
  // kSlowItem or longer while items are left, or while so many are left that another pays,
  // kWorkerPays) with `budget` bytes of memory. An item's work is done on its worker alone: the
  // conversion and the reads of a library run take no helper thread.
  Schedule(ScheduleWork& work, unsigned workers, std::uint64_t budget);
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;
  // Says that no more items come, if that was not said, and waits for every worker to end.
  ~Schedule();

  // Items 0 to `count` - 1 are there now: starts workers up to kFirstWorkers and `workers`,
  // at most one an item. Each time more come while the schedule runs.
  void addItems(std::size_t count);
  // No more items come. When no thread could be started, performs every item on the calling
  // thread before it returns.
  void endItems();
  // Both, for items that are all known at the start.
  void run(std::size_t count);

  // The items there are so far, and whether more may come.
  std::size_t itemCount() const;
  bool moreItemsToCome() const;
  // True once `item` (one of the items there are) is performed or dropped; what perform wrote
  // for it may then be read.
  bool isDone(std::size_t item) const;
  // False once no more items come and every worker has ended: no item that is not done will
  // be.
  bool workersRunning() const;
  // Waits until `item` is done, no item can be done any more (workersRunning() is false) or
  // `timeout` has passed (or for no reason at all). `item` may be one yet to come.
  void awaitItem(std::size_t item, std::chrono::milliseconds timeout);
  ScheduleProgress progress() const;
  // The items waiting for their turn now.
  std::size_t waitingItems() const;
  // Waits for every worker to end.
  void join();

  // Claims the next item there is, if one is left unclaimed, the work does not stop and fewer
  // workers than allowed are started, and performs it on the calling thread as a worker would,
  // in the place of a worker not started, between that thread's other work (one thread only:
  // it waits for memory on a wake-up of its own). True when it did, in less than kSlowItem.
  bool performOne();

 private:
  struct Waiter {
    std::uint64_t memory;
    std::condition_variable* wake;
  };

  std::atomic<bool>& doneFlag(std::size_t item) const;
  bool fits(std::uint64_t inUse, std::uint64_t memory) const;
  bool take(std::uint64_t memory);
  std::condition_variable* waiterThatFits() const;
  bool admit(std::uint64_t memory, std::condition_variable& wake);
  void release(std::uint64_t memory);
  void wakeReader();
  bool claimItem(std::size_t& item);
  bool startWorker();
  bool anotherWorkerPays(std::chrono::steady_clock::duration took) const;
  std::chrono::steady_clock::duration performItem(std::size_t item, std::condition_variable& wake);
  void workOnItems();

  ScheduleWork& work_;
  const unsigned workers_;  // the most workers to start
  const std::uint64_t budget_;

  // The workers, started as the items come and by the workers themselves (after a slow
  // item), so `threads_` is under `threadsLock_`. `noMoreThreads_` once the system gave no
  // thread: none is asked for again.
  std::mutex threadsLock_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> workersStarted_{0};
  std::atomic<bool> noMoreThreads_{false};

  // The memory held by the items let in and not yet done, taken and given back without a lock
  // while no item waits. Under `admission_`: the items waiting to be let in, in the order they
  // came (`waitingCount_` of them, readable without the lock). Each waiter waits on its
  // worker's own wake-up, one of `wakes_`, which lasts as long as the schedule, so that it may
  // be signalled after the lock is given back (a waiter woken under the lock would only wait
  // again, for the lock).
  mutable std::mutex admission_;
  std::atomic<std::uint64_t> memoryInUse_{0};
  std::vector<Waiter> waiting_;
  std::atomic<std::size_t> waitingCount_{0};
  std::vector<std::condition_variable> wakes_;
  std::atomic<std::size_t> nextWorker_{0};
  std::atomic<std::size_t> current_{0};  // the item let in last

  // The items there are so far (`count_`, published after their ends' chunks are made) and
  // whether more will come, the next item to claim (claimed without a lock), and each item's
  // end and the progress, set by the workers without a lock. `count_` and `complete_` change
  // under `progressLock_`, under which an idle worker waits on `itemsWake_` for items to come
  // (`idleWorkers_` of them) and the reader on `readerWake_`; a worker takes the lock only to
  // wake the reader, when the item it ended is the one the reader waits for, or as it ends.
  std::mutex progressLock_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> complete_{false};
  std::atomic<std::size_t> nextClaim_{0};
  unsigned idleWorkers_ = 0;
  std::condition_variable itemsWake_;
  std::condition_variable readerWake_;
  std::array<std::atomic<std::atomic<bool>*>, kDoneChunks> done_{};
  std::atomic<unsigned> workersRunning_{0};
  std::atomic<std::size_t> doneCount_{0};
  std::atomic<std::uint64_t> doneBytes_{0};
  std::atomic<std::size_t> readerWaitsFor_{~std::size_t{0}};
};

}  // namespace varnok
