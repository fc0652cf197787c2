// The order of a library run's files and the memory they hold: a pool of workers. Each worker
// claims the next item in the walk's order and prepares it (which tells the memory it will
// hold), then lets it in once its memory fits in the budget beside the items let in and not yet
// done (or alone, when none is). An item that must wait queues, and the items that come after
// it queue behind it, so that a large one is never passed over for ever; while none waits, an
// item that fits goes on at once, without a lock. A wake-up goes only to the thread that can
// go on: the first waiter, when its memory fits, or the reader waiting for the item it awaits.
// The items may all be known at the start, or come while the schedule runs (a walk that goes
// on). A few workers start as the first items come, and more only while items take long: a
// worker's start costs more than it saves on quick ones. Nothing here knows of files: an item
// is a number and its work two callbacks.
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
// longer while items are left unclaimed. A check of a song on a local disk takes some 25 µs,
// a worker's start some 50; on a share or a slow disk, or for a copy, an item takes
// milliseconds and the workers grow to their limit within the first items. So do they when
// quick items wait in such numbers that one more worker saves kWorkerPays on them: what a
// worker's start costs a run of many small files (its own start, and what it takes from the
// others), as measured, with a margin.
inline constexpr unsigned kFirstWorkers = 4;
inline constexpr std::chrono::microseconds kSlowItem{500};
inline constexpr std::chrono::microseconds kWorkerPays{1000};

struct ScheduleWork {
  void* context = nullptr;
  // On a worker, for each item it claims: readies the item and returns the memory that
  // performing it will hold.
  std::uint64_t (*prepare)(void* context, std::size_t item) = nullptr;
  // Then, on the same worker, once the item is let in (`admitted`), or at once when the run
  // stops before its turn (not `admitted`): does or drops the item. Returns the bytes that the
  // progress counts as done.
  std::uint64_t (*perform)(void* context, std::size_t item, bool admitted) = nullptr;
  // True once no item should start any more (looked at before each claim and while an item
  // waits for its turn).
  bool (*stopping)(void* context) = nullptr;
  // When set, called on each worker as it ends (to give back what the thread holds).
  void (*workerEnds)(void* context) = nullptr;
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

struct Schedule {
  Schedule() = default;
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;
  ~Schedule();

  ScheduleWork work;
  unsigned workers = 0;  // the most workers to start

  // The workers, started as the items come and by the workers themselves (after a slow
  // item), so `threads` is under `threadsLock`. `noMoreThreads` once the system gave no
  // thread: none is asked for again.
  std::mutex threadsLock;
  std::vector<std::thread> threads;
  std::atomic<unsigned> workersStarted{0};
  std::atomic<bool> noMoreThreads{false};

  // The memory held by the items let in and not yet done, taken and given back without a lock
  // while no item waits. Under `admission`: the items waiting to be let in, in the order they
  // came (`waitingCount` of them, readable without the lock). Each waiter waits on its
  // worker's own wake-up, one of `wakes`, which lasts as long as the schedule, so that it may
  // be signalled after the lock is given back (a waiter woken under the lock would only wait
  // again, for the lock).
  struct Waiter {
    std::uint64_t memory;
    std::condition_variable* wake;
  };
  std::mutex admission;
  std::atomic<std::uint64_t> memoryInUse{0};
  std::uint64_t budget = 0;
  std::vector<Waiter> waiting;
  std::atomic<std::size_t> waitingCount{0};
  std::vector<std::condition_variable> wakes;
  std::atomic<std::size_t> nextWorker{0};
  std::atomic<std::size_t> current{0};  // the item let in last

  // The items there are so far (`count`, published after their ends' chunks are made) and
  // whether more will come, the next item to claim (claimed without a lock), and each item's
  // end and the progress, set by the workers without a lock. `count` and `complete` change
  // under `progressLock`, under which an idle worker waits on `itemsWake` for items to come
  // (`idleWorkers` of them) and the reader on `readerWake`; a worker takes the lock only to
  // wake the reader, when the item it ended is the one the reader waits for, or as it ends.
  std::mutex progressLock;
  std::atomic<std::size_t> count{0};
  std::atomic<bool> complete{false};
  std::atomic<std::size_t> nextClaim{0};
  unsigned idleWorkers = 0;
  std::condition_variable itemsWake;
  std::condition_variable readerWake;
  std::array<std::atomic<std::atomic<bool>*>, kDoneChunks> done{};
  std::atomic<unsigned> workersRunning{0};
  std::atomic<std::size_t> doneCount{0};
  std::atomic<std::uint64_t> doneBytes{0};
  std::atomic<std::size_t> readerWaitsFor{~std::size_t{0}};
};

// Starts workers on `count` items with `budget` bytes of memory. Up to `workers` of them, at
// most one an item: kFirstWorkers at once, and one more each time an item takes kSlowItem or
// longer while items are left, or while so many are left that another pays (kWorkerPays). When
// no thread can be started, performs every item on the calling thread before it returns.
// `schedule` must stay in place until joinSchedule().
void startSchedule(Schedule& schedule, std::size_t count, unsigned workers, std::uint64_t budget,
                   const ScheduleWork& work);

// The same in three steps, for items that come while the schedule runs: openSchedule() with
// no item yet, addItems() each time there are more (items 0 to `count` - 1 now, starting
// workers up to kFirstWorkers and `workers`, at most one an item), endItems() once no more
// will come. When no thread could be started, endItems() performs every item on the calling
// thread before it returns.
void openSchedule(Schedule& schedule, unsigned workers, std::uint64_t budget,
                  const ScheduleWork& work);
void addItems(Schedule& schedule, std::size_t count);
void endItems(Schedule& schedule);

// The items there are so far, and whether more may come.
std::size_t itemCount(Schedule& schedule);
bool moreItemsToCome(Schedule& schedule);

// True once `item` (one of the items there are) is performed or dropped; what perform wrote
// for it may then be read.
bool isDone(Schedule& schedule, std::size_t item);

// False once no more items come and every worker has ended: no item that is not done will be.
bool workersRunning(Schedule& schedule);

// Waits until `item` is done, no item can be done any more (workersRunning() is false) or
// `timeout` has passed (or for no reason at all). `item` may be one yet to come.
void awaitItem(Schedule& schedule, std::size_t item, std::chrono::milliseconds timeout);

ScheduleProgress progressOf(Schedule& schedule);

// Waits for every worker to end.
void joinSchedule(Schedule& schedule);

}  // namespace varnok
