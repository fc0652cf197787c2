#include "library/schedule.h"

namespace varnok {
namespace {

// How often a worker waiting for its turn looks whether the run stops.
constexpr std::chrono::milliseconds kStopLook{100};

// Wakes the worker that waits to let the next item in, if one does; it alone can go on. Under
// the admission lock, so that the wake-up cannot outlive its worker.
void wakeNextAdmission(Schedule& schedule) {
  if (schedule.nextAdmission < schedule.waiterFor.size()) {
    if (std::condition_variable* waiter = schedule.waiterFor[schedule.nextAdmission]) {
      waiter->notify_one();
    }
  }
}

// Lets `item` in once it is its turn and its memory fits, waiting on `wake`. False when the
// run stops first.
bool admit(Schedule& schedule, std::size_t item, std::uint64_t memory,
           std::condition_variable& wake) {
  std::unique_lock<std::mutex> lock(schedule.admission);
  while (schedule.nextAdmission != item ||
         (schedule.memoryInUse != 0 && schedule.memoryInUse + memory > schedule.budget)) {
    if (schedule.work.stopping(schedule.work.context)) return false;
    schedule.waiterFor[item] = &wake;
    wake.wait_for(lock, kStopLook);
    schedule.waiterFor[item] = nullptr;
  }
  schedule.nextAdmission = item + 1;
  schedule.memoryInUse += memory;
  {
    const std::lock_guard<std::mutex> progress(schedule.progressLock);
    schedule.progress.current = item;
  }
  wakeNextAdmission(schedule);
  return true;
}

void release(Schedule& schedule, std::uint64_t memory) {
  const std::lock_guard<std::mutex> lock(schedule.admission);
  schedule.memoryInUse -= memory;
  wakeNextAdmission(schedule);
}

void workOnItems(void* argument) {
  Schedule& schedule = *static_cast<Schedule*>(argument);
  const ScheduleWork& work = schedule.work;
  std::condition_variable admissionWake;  // this worker's own, while it waits to let an item in
  for (;;) {
    if (work.stopping(work.context)) break;
    const std::size_t item = schedule.nextClaim.fetch_add(1);
    if (item >= schedule.count) break;
    const std::uint64_t memory = work.prepare(work.context, item);
    const bool admitted = admit(schedule, item, memory, admissionWake);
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

void startSchedule(Schedule& schedule, std::size_t count, unsigned workers, std::uint64_t budget,
                   const ScheduleWork& work) {
  schedule.work = work;
  schedule.count = count;
  schedule.budget = budget;
  schedule.waiterFor.assign(count, nullptr);
  schedule.done.assign(count, 0);
  for (unsigned w = 0; w < workers && w < count; ++w) {
    {
      const std::lock_guard<std::mutex> lock(schedule.progressLock);
      ++schedule.workersRunning;
    }
    platform::ThreadHandle thread;
    if (!platform::startThread(workOnItems, &schedule, thread)) {
      const std::lock_guard<std::mutex> lock(schedule.progressLock);
      --schedule.workersRunning;
      break;
    }
    schedule.threads.push_back(thread);
  }
  if (schedule.threads.empty() && count != 0) {
    // No thread to be had: the items are performed here, one after the other.
    {
      const std::lock_guard<std::mutex> lock(schedule.progressLock);
      ++schedule.workersRunning;
    }
    workOnItems(&schedule);
  }
}

bool isDone(Schedule& schedule, std::size_t item) {
  const std::lock_guard<std::mutex> lock(schedule.progressLock);
  return schedule.done[item] != 0;
}

bool workersRunning(Schedule& schedule) {
  const std::lock_guard<std::mutex> lock(schedule.progressLock);
  return schedule.workersRunning != 0;
}

void awaitItem(Schedule& schedule, std::size_t item, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(schedule.progressLock);
  if (schedule.done[item] != 0 || schedule.workersRunning == 0) return;
  schedule.readerWaitsFor = item;
  schedule.readerWake.wait_for(lock, timeout);
  schedule.readerWaitsFor = ~std::size_t{0};
}

ScheduleProgress progressOf(Schedule& schedule) {
  const std::lock_guard<std::mutex> lock(schedule.progressLock);
  return schedule.progress;
}

void joinSchedule(Schedule& schedule) {
  for (const platform::ThreadHandle thread : schedule.threads) platform::joinThread(thread);
  schedule.threads.clear();
}

}  // namespace varnok
