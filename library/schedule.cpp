#include "library/schedule.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace varnok {
namespace {

// How often a worker waiting for its turn looks whether the run stops.
constexpr std::chrono::milliseconds kStopLook{100};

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
// goes on without a lock.
bool admit(Schedule& schedule, std::uint64_t memory, std::condition_variable& wake) {
  if (memory == 0) return true;
  if (schedule.waitingCount.load() == 0 && take(schedule, memory)) return true;
  std::unique_lock<std::mutex> lock(schedule.admission);
  schedule.waiting.push_back({memory, &wake});
  // Counted before the memory is looked at again: an item that gives memory back after this
  // sees a waiter, and one that gave it back before has its memory seen.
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

void workOnItems(void* argument);

// Starts one more worker, unless as many as may be have been. False when none was started.
bool startWorker(Schedule& schedule) {
  unsigned started = schedule.workersStarted.load();
  do {
    if (started >= schedule.mostWorkers.load()) return false;
  } while (!schedule.workersStarted.compare_exchange_weak(started, started + 1));
  // Counted before it starts, by a thread that is itself counted: the count never drops to 0
  // while a worker is still to come.
  schedule.workersRunning.fetch_add(1);
  std::thread thread;
  if (!platform::startThread(thread, workOnItems, &schedule)) {
    schedule.workersRunning.fetch_sub(1);
    schedule.mostWorkers.store(0);  // the system has no more threads to give: none is asked
    return false;
  }
  const std::lock_guard<std::mutex> lock(schedule.threadsLock);
  schedule.threads.push_back(std::move(thread));
  return true;
}

void workOnItems(void* argument) {
  Schedule& schedule = *static_cast<Schedule*>(argument);
  const ScheduleWork& work = schedule.work;
  // This worker's own wake-up, while it waits to let an item in.
  std::condition_variable& admissionWake = schedule.wakes[schedule.nextWorker.fetch_add(1)];
  for (;;) {
    if (work.stopping(work.context)) break;
    const std::size_t item = schedule.nextClaim.fetch_add(1);
    if (item >= schedule.count) break;
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t memory = work.prepare(work.context, item);
    const bool admitted = admit(schedule, memory, admissionWake);
    if (admitted) schedule.current.store(item, std::memory_order_relaxed);
    const std::uint64_t bytes = work.perform(work.context, item, admitted);
    if (admitted) release(schedule, memory);

    schedule.doneBytes.fetch_add(bytes, std::memory_order_relaxed);
    schedule.doneCount.fetch_add(1, std::memory_order_relaxed);
    // Set after what perform wrote, and before the reader's wish is looked at: a reader that
    // said it waits for this item after this either sees it done or is woken.
    schedule.done[item].store(true);
    if (schedule.readerWaitsFor.load() == item) wakeReader(schedule);
    // An item that took long (a slow disk or share, a large copy): another worker pays.
    if (std::chrono::steady_clock::now() - start >= kSlowItem &&
        schedule.nextClaim.load() < schedule.count && !work.stopping(work.context)) {
      startWorker(schedule);
    }
  }
  if (work.workerEnds != nullptr) work.workerEnds(work.context);
  schedule.workersRunning.fetch_sub(1);
  wakeReader(schedule);
}

}  // namespace

void startSchedule(Schedule& schedule, std::size_t count, unsigned workers, std::uint64_t budget,
                   const ScheduleWork& work) {
  // The items' work gets no helper threads beside it: the workers keep the processors busy
  // themselves, and a helper only made a copy slower here, at every count of workers.
  platform::useHelperThreads(false);
  schedule.work = work;
  schedule.count = count;
  schedule.budget = budget;
  // One wake-up per worker, and one for this thread should it have to work alone.
  schedule.wakes = std::vector<std::condition_variable>(workers + 1);
  schedule.done = std::make_unique<std::atomic<bool>[]>(count);
  for (std::size_t i = 0; i < count; ++i) schedule.done[i].store(false, std::memory_order_relaxed);
  schedule.mostWorkers.store(static_cast<unsigned>(std::min<std::size_t>(workers, count)));
  bool started = false;
  for (unsigned w = 0; w < kFirstWorkers && startWorker(schedule); ++w) started = true;
  if (!started && count != 0) {
    // No thread to be had: the items are performed here, one after the other.
    schedule.workersRunning.fetch_add(1);
    workOnItems(&schedule);
  }
}

bool isDone(Schedule& schedule, std::size_t item) { return schedule.done[item].load(); }

bool workersRunning(Schedule& schedule) { return schedule.workersRunning.load() != 0; }

void awaitItem(Schedule& schedule, std::size_t item, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(schedule.progressLock);
  schedule.readerWaitsFor.store(item);
  // Looked at after the wish is set, under the lock that a worker takes to wake this thread.
  if (!schedule.done[item].load() && schedule.workersRunning.load() != 0) {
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
