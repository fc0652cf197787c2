#include "library/schedule.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "platform/platform.h"

namespace varnok {
namespace {

// How often a worker waiting for its turn looks whether the run stops.
constexpr std::chrono::milliseconds kStopLook{100};

// The items that come, not yet claimed, for each idle worker woken beside a busy one.
constexpr std::size_t kItemsPerWake = 16;

// Where item `item`'s end is kept: its chunk, and its place in it.
struct DonePlace {
  unsigned chunk;
  std::size_t offset;
};

DonePlace donePlace(std::size_t item) {
  const std::size_t shifted = item + (std::size_t{1} << kFirstDoneBits);
  const auto chunk = static_cast<unsigned>(std::bit_width(shifted)) - 1 - kFirstDoneBits;
  return {chunk, shifted - (std::size_t{1} << (kFirstDoneBits + chunk))};
}

// Item `item`'s end; `item` is one of the items there are, so its chunk is made.
std::atomic<bool>& doneFlag(Schedule& schedule, std::size_t item) {
  const DonePlace place = donePlace(item);
  return schedule.done[place.chunk].load(std::memory_order_acquire)[place.offset];
}

bool fits(const Schedule& schedule, std::uint64_t inUse, std::uint64_t memory) {
  return memory == 0 || inUse == 0 || inUse + memory <= schedule.budget;
}

// Takes `memory` when it fits beside what is in use now. False when it does not.
bool take(Schedule& schedule, std::uint64_t memory) {
  std::uint64_t inUse = schedule.memoryInUse.load();
  while (fits(schedule, inUse, memory)) {
    if (schedule.memoryInUse.compare_exchange_weak(inUse, inUse + memory)) return true;
  }
  return false;
}

// The wake-up of the first waiter, when its memory fits now: it alone can go on. Read under
// the admission lock; signalled once the lock is given back.
std::condition_variable* waiterThatFits(const Schedule& schedule) {
  if (schedule.waiting.empty() ||
      !fits(schedule, schedule.memoryInUse.load(), schedule.waiting.front().memory)) {
    return nullptr;
  }
  return schedule.waiting.front().wake;
}

// Lets an item that needs `memory` in once its memory fits and no item waits before it,
// waiting on `wake`. False when the run stops first. While no item waits, an item that fits
// goes on without a lock; an item that holds nothing never waits.
bool admit(Schedule& schedule, std::uint64_t memory, std::condition_variable& wake) {
  if (memory == 0) return true;
  if (schedule.waitingCount.load() == 0 && take(schedule, memory)) return true;
  std::unique_lock<std::mutex> lock(schedule.admission);
  schedule.waiting.push_back({memory, &wake});
  // Counted before the memory is looked at again: an item that gives memory back after this
  // sees a waiter, and one that gave it back before has its memory seen; an item that comes
  // after this queues behind it.
  schedule.waitingCount.fetch_add(1);
  bool admitted = true;
  while (schedule.waiting.front().wake != &wake || !take(schedule, memory)) {
    if (schedule.work.stopping(schedule.work.context)) {
      admitted = false;
      break;
    }
    wake.wait_for(lock, kStopLook);
  }
  const auto mine = std::find_if(schedule.waiting.begin(), schedule.waiting.end(),
                                 [&](const Schedule::Waiter& w) { return w.wake == &wake; });
  schedule.waiting.erase(mine);
  schedule.waitingCount.fetch_sub(1);
  // The next waiter may fit beside this item too.
  std::condition_variable* next = waiterThatFits(schedule);
  lock.unlock();
  if (next != nullptr) next->notify_one();
  return admitted;
}

void release(Schedule& schedule, std::uint64_t memory) {
  if (memory == 0) return;
  schedule.memoryInUse.fetch_sub(memory);
  if (schedule.waitingCount.load() == 0) return;
  std::unique_lock<std::mutex> lock(schedule.admission);
  std::condition_variable* next = waiterThatFits(schedule);
  lock.unlock();
  if (next != nullptr) next->notify_one();
}

// Wakes the reader: the lock is taken so that a reader between its look and its wait gets
// the signal.
void wakeReader(Schedule& schedule) {
  { const std::lock_guard<std::mutex> lock(schedule.progressLock); }
  schedule.readerWake.notify_one();
}

// Claims the next item into `item`, without a lock while one is there; waits while every item
// there is claimed and more may come. False when none is left.
bool claimItem(Schedule& schedule, std::size_t& item) {
  for (;;) {
    std::size_t next = schedule.nextClaim.load();
    while (next < schedule.count.load()) {
      if (schedule.nextClaim.compare_exchange_weak(next, next + 1)) {
        item = next;
        return true;
      }
    }
    std::unique_lock<std::mutex> lock(schedule.progressLock);
    // Looked at again under the lock under which items come and the end is said.
    if (schedule.nextClaim.load() < schedule.count.load()) continue;
    if (schedule.complete.load()) return false;
    ++schedule.idleWorkers;
    schedule.itemsWake.wait(lock);
    --schedule.idleWorkers;
  }
}

void workOnItems(void* argument);

// Starts one more worker, unless as many as may be have been (`workers`, and one an item
// there is). False when none was started.
bool startWorker(Schedule& schedule) {
  unsigned started = schedule.workersStarted.load();
  do {
    if (schedule.noMoreThreads.load() || started >= schedule.workers ||
        started >= schedule.count.load()) {
      return false;
    }
  } while (!schedule.workersStarted.compare_exchange_weak(started, started + 1));
  // Counted before it starts, by a thread that is itself counted or before the end is said:
  // the count never drops to 0 while a worker is still to come.
  schedule.workersRunning.fetch_add(1);
  std::thread thread;
  if (!platform::startThread(thread, workOnItems, &schedule)) {
    schedule.workersRunning.fetch_sub(1);
    schedule.noMoreThreads.store(true);
    return false;
  }
  const std::lock_guard<std::mutex> lock(schedule.threadsLock);
  schedule.threads.push_back(std::move(thread));
  return true;
}

// True when one more worker would save more than its start costs, after an item that took
// `took`: the item took long (a slow disk or share, a large copy) and another waits, or so
// many quick items wait that one more worker saves kWorkerPays on them (with w workers, the
// time they have left, as long as this item took for each, divided by w, and with one more
// by w + 1: it saves that time divided by w (w + 1)).
bool anotherWorkerPays(Schedule& schedule, std::chrono::steady_clock::duration took) {
  const std::size_t count = schedule.count.load();
  const std::size_t next = schedule.nextClaim.load();
  if (next >= count) return false;
  if (took >= kSlowItem) return true;
  const std::uint64_t workers = schedule.workersStarted.load();
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(took) * (count - next);
  return left >= kWorkerPays * (workers * (workers + 1));
}

void workOnItems(void* argument) {
  Schedule& schedule = *static_cast<Schedule*>(argument);
  const ScheduleWork& work = schedule.work;
  // This worker's own wake-up, while it waits to let an item in.
  std::condition_variable& admissionWake = schedule.wakes[schedule.nextWorker.fetch_add(1)];
  for (;;) {
    if (work.stopping(work.context)) break;
    std::size_t item = 0;
    if (!claimItem(schedule, item)) break;
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t memory = work.prepare(work.context, item);
    const auto prepared = std::chrono::steady_clock::now();
    const bool admitted = admit(schedule, memory, admissionWake);
    if (admitted) schedule.current.store(item, std::memory_order_relaxed);
    const auto letIn = std::chrono::steady_clock::now();
    const std::uint64_t bytes = work.perform(work.context, item, admitted);
    // The item's own time, without its wait for memory: a worker more would wait as well.
    const auto took = (prepared - start) + (std::chrono::steady_clock::now() - letIn);
    if (admitted) release(schedule, memory);

    schedule.doneBytes.fetch_add(bytes, std::memory_order_relaxed);
    schedule.doneCount.fetch_add(1, std::memory_order_relaxed);
    // Set after what perform wrote, and before the reader's wish is looked at: a reader that
    // said it waits for this item after this either sees it done or is woken.
    doneFlag(schedule, item).store(true);
    if (schedule.readerWaitsFor.load() == item) wakeReader(schedule);
    if (anotherWorkerPays(schedule, took) && !work.stopping(work.context)) {
      startWorker(schedule);
    }
  }
  if (work.workerEnds != nullptr) work.workerEnds(work.context);
  schedule.workersRunning.fetch_sub(1);
  wakeReader(schedule);
}

}  // namespace

Schedule::~Schedule() {
  for (std::atomic<std::atomic<bool>*>& chunk : done) delete[] chunk.load();
}

void openSchedule(Schedule& schedule, unsigned workers, std::uint64_t budget,
                  const ScheduleWork& work) {
  schedule.work = work;
  schedule.workers = workers;
  schedule.budget = budget;
  // One wake-up per worker, and one for this thread should it have to work alone.
  schedule.wakes = std::vector<std::condition_variable>(workers + 1);
  schedule.threads.reserve(workers);
}

void addItems(Schedule& schedule, std::size_t count) {
  std::size_t wake = 0;
  {
    const std::lock_guard<std::mutex> lock(schedule.progressLock);
    const std::size_t before = schedule.count.load();
    if (count <= before) return;
    // The chunks that the new items' ends fall in, made before the items are there to be
    // claimed or looked at.
    for (unsigned chunk = donePlace(before).chunk; chunk <= donePlace(count - 1).chunk; ++chunk) {
      if (schedule.done[chunk].load(std::memory_order_relaxed) != nullptr) continue;
      const std::size_t size = std::size_t{1} << (kFirstDoneBits + chunk);
      auto* ends = new std::atomic<bool>[size];
      for (std::size_t i = 0; i < size; ++i) ends[i].store(false, std::memory_order_relaxed);
      schedule.done[chunk].store(ends, std::memory_order_release);
    }
    schedule.count.store(count);
    // An idle worker for each so many items not claimed, or one when every worker is idle: a
    // worker that ends its item claims the next one without waiting, so a walk slower than
    // the workers keeps only as many of them busy as it needs, and wakes none for each file.
    const std::size_t claimed = std::min(schedule.nextClaim.load(), count);
    const std::size_t unclaimed = count - claimed;
    const bool allIdle = schedule.idleWorkers == schedule.workersRunning.load();
    wake = std::min<std::size_t>(schedule.idleWorkers, unclaimed / kItemsPerWake);
    if (wake == 0 && allIdle && unclaimed != 0) wake = schedule.idleWorkers != 0 ? 1 : 0;
  }
  for (std::size_t i = 0; i < wake; ++i) schedule.itemsWake.notify_one();
  // The first workers, one an item; the others start once items take long.
  while (schedule.workersStarted.load() < kFirstWorkers && startWorker(schedule)) {
  }
}

void endItems(Schedule& schedule) {
  bool alone = false;
  {
    const std::lock_guard<std::mutex> threadsGuard(schedule.threadsLock);
    // No thread to be had: the items are performed here, one after the other. Counted as a
    // worker before the end is said, so that the reader waits for it.
    alone = schedule.threads.empty() && schedule.count.load() != 0;
  }
  if (alone) schedule.workersRunning.fetch_add(1);
  {
    const std::lock_guard<std::mutex> lock(schedule.progressLock);
    schedule.complete.store(true);
  }
  schedule.itemsWake.notify_all();  // every idle worker learns that no item comes
  schedule.readerWake.notify_one();
  if (alone) workOnItems(&schedule);
}

void startSchedule(Schedule& schedule, std::size_t count, unsigned workers, std::uint64_t budget,
                   const ScheduleWork& work) {
  openSchedule(schedule, workers, budget, work);
  addItems(schedule, count);
  endItems(schedule);
}

std::size_t itemCount(Schedule& schedule) { return schedule.count.load(); }

bool moreItemsToCome(Schedule& schedule) { return !schedule.complete.load(); }

bool isDone(Schedule& schedule, std::size_t item) {
  return item < schedule.count.load() && doneFlag(schedule, item).load();
}

bool workersRunning(Schedule& schedule) {
  // The end first: a worker that works alone is counted before the end is said.
  const bool complete = schedule.complete.load();
  return schedule.workersRunning.load() != 0 || !complete;
}

void awaitItem(Schedule& schedule, std::size_t item, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(schedule.progressLock);
  schedule.readerWaitsFor.store(item);
  // Looked at after the wish is said, under the lock that a worker takes to wake this thread.
  if (!isDone(schedule, item) && workersRunning(schedule)) {
    schedule.readerWake.wait_for(lock, timeout);
  }
  schedule.readerWaitsFor.store(~std::size_t{0});
}

ScheduleProgress progressOf(Schedule& schedule) {
  ScheduleProgress progress;
  progress.done = schedule.doneCount.load(std::memory_order_relaxed);
  progress.bytes = schedule.doneBytes.load(std::memory_order_relaxed);
  progress.current = schedule.current.load(std::memory_order_relaxed);
  return progress;
}

void joinSchedule(Schedule& schedule) {
  // A worker may start another until it ends: the list is looked at again after each join.
  for (std::size_t i = 0;; ++i) {
    std::thread thread;
    {
      const std::lock_guard<std::mutex> lock(schedule.threadsLock);
      if (i >= schedule.threads.size()) break;
      thread = std::move(schedule.threads[i]);
    }
    thread.join();
  }
  const std::lock_guard<std::mutex> lock(schedule.threadsLock);
  schedule.threads.clear();
}

}  // namespace varnok
