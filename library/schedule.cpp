#include "library/schedule.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace varnok {
namespace {

// How often a worker waiting for its turn looks whether the run stops.
constexpr std::chrono::milliseconds kStopLook{100};

// The items that come, not yet claimed, for each idle worker woken beside a busy one.
constexpr std::size_t kItemsPerWake = 16;

bool fits(const Schedule& schedule, std::uint64_t memory) {
  return memory == 0 || schedule.memoryInUse == 0 ||
         schedule.memoryInUse + memory <= schedule.budget;
}

// The wake-up of the first waiter, when its memory fits now: it alone can go on. Read under
// the admission lock; signalled once the lock is given back.
std::condition_variable* waiterThatFits(const Schedule& schedule) {
  if (schedule.waiting.empty() || !fits(schedule, schedule.waiting.front().memory)) return nullptr;
  return schedule.waiting.front().wake;
}

// Lets an item that needs `memory` in once its memory fits and no item waits before it,
// waiting on `wake`. False when the run stops first.
bool admit(Schedule& schedule, std::uint64_t memory, std::condition_variable& wake) {
  std::unique_lock<std::mutex> lock(schedule.admission);
  if (schedule.waiting.empty() && fits(schedule, memory)) {
    schedule.memoryInUse += memory;
    return true;
  }
  schedule.waiting.push_back({memory, &wake});
  bool admitted = true;
  while (schedule.waiting.front().wake != &wake || !fits(schedule, memory)) {
    if (schedule.work.stopping(schedule.work.context)) {
      admitted = false;
      break;
    }
    wake.wait_for(lock, kStopLook);
  }
  const auto mine = std::find_if(schedule.waiting.begin(), schedule.waiting.end(),
                                 [&](const Schedule::Waiter& w) { return w.wake == &wake; });
  schedule.waiting.erase(mine);
  if (admitted) schedule.memoryInUse += memory;
  // The next waiter may fit beside this item too.
  std::condition_variable* next = waiterThatFits(schedule);
  lock.unlock();
  if (next != nullptr) next->notify_one();
  return admitted;
}

void release(Schedule& schedule, std::uint64_t memory) {
  std::unique_lock<std::mutex> lock(schedule.admission);
  schedule.memoryInUse -= memory;
  std::condition_variable* next = waiterThatFits(schedule);
  lock.unlock();
  if (next != nullptr) next->notify_one();
}

// Claims the next item into `item`, waiting while every item there is claimed and more may
// come. False when none is left.
bool claimItem(Schedule& schedule, std::size_t& item) {
  std::unique_lock<std::mutex> lock(schedule.progressLock);
  while (schedule.nextClaim >= schedule.count && !schedule.complete) {
    ++schedule.idleWorkers;
    schedule.itemsWake.wait(lock);
    --schedule.idleWorkers;
  }
  if (schedule.nextClaim >= schedule.count) return false;
  item = schedule.nextClaim++;
  return true;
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
    const std::uint64_t memory = work.prepare(work.context, item);
    const bool admitted = admit(schedule, memory, admissionWake);
    if (admitted) schedule.current.store(item, std::memory_order_relaxed);
    const std::uint64_t bytes = work.perform(work.context, item, admitted);
    if (admitted) release(schedule, memory);

    std::unique_lock<std::mutex> lock(schedule.progressLock);
    schedule.done[item] = 1;
    ++schedule.progress.done;
    schedule.progress.bytes += bytes;
    const bool awaited = schedule.readerWaitsFor == item;
    lock.unlock();
    if (awaited) schedule.readerWake.notify_one();
  }
  if (work.workerEnds != nullptr) work.workerEnds(work.context);
  std::unique_lock<std::mutex> lock(schedule.progressLock);
  --schedule.workersRunning;
  lock.unlock();
  schedule.readerWake.notify_one();
}

}  // namespace

void openSchedule(Schedule& schedule, unsigned workers, std::uint64_t budget,
                  const ScheduleWork& work) {
  // The items' work gets no helper threads beside it: the workers keep the processors busy
  // themselves, and a helper only made a copy slower here, at every count of workers.
  platform::useHelperThreads(false);
  schedule.work = work;
  schedule.workers = workers;
  schedule.budget = budget;
  // One wake-up per worker, and one for this thread should it have to work alone.
  schedule.wakes = std::vector<std::condition_variable>(workers + 1);
}

void addItems(Schedule& schedule, std::size_t count) {
  std::size_t wake = 0;
  {
    const std::lock_guard<std::mutex> lock(schedule.progressLock);
    if (count <= schedule.count) return;
    schedule.count = count;
    schedule.done.resize(count, 0);
    // An idle worker for each so many items not claimed, or one when every worker is idle: a
    // worker that ends its item claims the next one without waiting, so a walk slower than
    // the workers keeps only as many of them busy as it needs, and wakes none for each file.
    const std::size_t unclaimed = count - schedule.nextClaim;
    const bool allIdle = schedule.idleWorkers == schedule.workersRunning;
    wake = std::min<std::size_t>(schedule.idleWorkers, unclaimed / kItemsPerWake);
    if (wake == 0 && allIdle && unclaimed != 0) wake = schedule.idleWorkers != 0 ? 1 : 0;
  }
  for (std::size_t i = 0; i < wake; ++i) schedule.itemsWake.notify_one();
  while (!schedule.noMoreThreads && schedule.threads.size() < schedule.workers &&
         schedule.threads.size() < count) {
    {
      const std::lock_guard<std::mutex> lock(schedule.progressLock);
      ++schedule.workersRunning;
    }
    std::thread thread;
    if (!platform::startThread(thread, workOnItems, &schedule)) {
      const std::lock_guard<std::mutex> lock(schedule.progressLock);
      --schedule.workersRunning;
      schedule.noMoreThreads = true;
      break;
    }
    schedule.threads.push_back(std::move(thread));
  }
}

void endItems(Schedule& schedule) {
  bool alone = false;
  {
    const std::lock_guard<std::mutex> lock(schedule.progressLock);
    schedule.complete = true;
    // No thread to be had: the items are performed here, one after the other. Counted as a
    // worker before the end is seen, so that the reader waits for it.
    alone = schedule.threads.empty() && schedule.count != 0;
    if (alone) ++schedule.workersRunning;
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

std::size_t itemCount(Schedule& schedule) {
  const std::lock_guard<std::mutex> lock(schedule.progressLock);
  return schedule.count;
}

bool moreItemsToCome(Schedule& schedule) {
  const std::lock_guard<std::mutex> lock(schedule.progressLock);
  return !schedule.complete;
}

bool isDone(Schedule& schedule, std::size_t item) {
  const std::lock_guard<std::mutex> lock(schedule.progressLock);
  return item < schedule.done.size() && schedule.done[item] != 0;
}

bool workersRunning(Schedule& schedule) {
  const std::lock_guard<std::mutex> lock(schedule.progressLock);
  return schedule.workersRunning != 0 || !schedule.complete;
}

void awaitItem(Schedule& schedule, std::size_t item, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(schedule.progressLock);
  if ((item < schedule.count && schedule.done[item] != 0) ||
      (schedule.workersRunning == 0 && schedule.complete)) {
    return;
  }
  schedule.readerWaitsFor = item;
  schedule.readerWake.wait_for(lock, timeout);
  schedule.readerWaitsFor = ~std::size_t{0};
}

ScheduleProgress progressOf(Schedule& schedule) {
  const std::lock_guard<std::mutex> lock(schedule.progressLock);
  ScheduleProgress progress = schedule.progress;
  progress.current = schedule.current.load(std::memory_order_relaxed);
  return progress;
}

void joinSchedule(Schedule& schedule) {
  for (std::thread& thread : schedule.threads) thread.join();
  schedule.threads.clear();
}

}  // namespace varnok
