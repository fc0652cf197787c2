// The order of a library run's files and the memory they hold: a pool of workers. Each worker
// claims the next item in the walk's order and prepares it (which tells the memory it will
// hold), then lets it in once its memory fits in the budget beside the items let in and not yet
// done (or alone, when none is). An item that must wait queues, and the items that come after
// it queue behind it, so that a large one is never passed over for ever; while none waits, an
// item that fits goes on at once. A wake-up goes only to the thread that can go on: the first
// waiter, when its memory fits, or the reader waiting for the item it awaits. Nothing here
// knows of files: an item is a number and its work two callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok {

inline constexpr unsigned kFirstWorkers = 4;
inline constexpr std::chrono::microseconds kSlowItem{500};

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

struct Schedule {
  ScheduleWork work;
  std::size_t count = 0;
  // The workers: at first a few, and more (up to `mostWorkers`) each time an item took long
  // enough that another worker pays. Started by the workers themselves, so `threads` is under
  // `threadsLock`.
  std::mutex threadsLock;
  std::vector<std::thread> threads;
  std::atomic<unsigned> workersStarted{0};
  std::atomic<unsigned> mostWorkers{0};
  std::atomic<std::size_t> nextClaim{0};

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

  // What the reader reads, set by the workers without a lock: each item's end (set after
  // what perform wrote for it) and the progress. The reader sleeps under `progressLock` on
  // `readerWake`, and a worker takes the lock only to wake it, when the item it ended is the
  // one the reader waits for, or when the worker ends.
  std::mutex progressLock;
  std::condition_variable readerWake;
  std::unique_ptr<std::atomic<bool>[]> done;
  std::atomic<unsigned> workersRunning{0};
  std::atomic<std::size_t> doneCount{0};
  std::atomic<std::uint64_t> doneBytes{0};
  std::atomic<std::size_t> readerWaitsFor{~std::size_t{0}};
};

// Starts workers on `count` items with `budget` bytes of memory, and forbids helper threads
// from then on (platform::useHelperThreads(false)), so that an item's work is done on its
// worker alone. Up to `workers` of them (at least one item each): kFirstWorkers at once, and
// one more each time an item takes kSlowItem or longer while items are left, as a worker's
// start costs more than it saves on items that take less (a check of a song on a local disk
// takes some 25 µs, a worker's start some 50). When no thread can be started, performs
// every item on the calling thread before it returns. `schedule` must stay in place until
// joinSchedule().
void startSchedule(Schedule& schedule, std::size_t count, unsigned workers, std::uint64_t budget,
                   const ScheduleWork& work);

// True once `item` is performed or dropped; what perform wrote for it may then be read.
bool isDone(Schedule& schedule, std::size_t item);

// False once every worker has ended: no item that is not done will be.
bool workersRunning(Schedule& schedule);

// Waits until `item` is done, every worker has ended or `timeout` has passed (or for no reason
// at all).
void awaitItem(Schedule& schedule, std::size_t item, std::chrono::milliseconds timeout);

ScheduleProgress progressOf(Schedule& schedule);

// Waits for every worker to end.
void joinSchedule(Schedule& schedule);

}  // namespace varnok
