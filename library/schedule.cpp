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

}  // namespace

// Item `item`'s end; `item` is one of the items there are, so its chunk is made.
std::atomic<bool>& Schedule::doneFlag(std::size_t item) const {
  const DonePlace place = donePlace(item);
  return done_[place.chunk].load(std::memory_order_acquire)[place.offset];
}

bool Schedule::fits(std::uint64_t inUse, std::uint64_t memory) const {
  return memory == 0 || inUse == 0 || inUse + memory <= budget_;
}

// Takes `memory` when it fits beside what is in use now. False when it does not.
bool Schedule::take(std::uint64_t memory) {
  std::uint64_t inUse = memoryInUse_.load();
  while (fits(inUse, memory)) {
    if (memoryInUse_.compare_exchange_weak(inUse, inUse + memory)) return true;
  }
  return false;
}

// The wake-up of the first waiter, when its memory fits now: it alone can go on. Read under
// the admission lock; signalled once the lock is given back.
std::condition_variable* Schedule::waiterThatFits() const {
  if (waiting_.empty() || !fits(memoryInUse_.load(), waiting_.front().memory)) return nullptr;
  return waiting_.front().wake;
}

// Lets an item that needs `memory` in once its memory fits and no item waits before it,
// waiting on `wake`. False when the run stops first. While no item waits, an item that fits
// goes on without a lock; an item that holds nothing never waits.
bool Schedule::admit(std::uint64_t memory, std::condition_variable& wake) {
  if (memory == 0) return true;
  if (waitingCount_.load() == 0 && take(memory)) return true;
  std::unique_lock<std::mutex> lock(admission_);
  waiting_.push_back({memory, &wake});
  // Counted before the memory is looked at again: an item that gives memory back after this
  // sees a waiter, and one that gave it back before has its memory seen; an item that comes
  // after this queues behind it.
  waitingCount_.fetch_add(1);
  bool admitted = true;
  while (waiting_.front().wake != &wake || !take(memory)) {
    if (work_.stopping()) {
      admitted = false;
      break;
    }
    wake.wait_for(lock, kStopLook);
  }
  const auto mine = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&](const Waiter& w) { return w.wake == &wake; });
  waiting_.erase(mine);
  waitingCount_.fetch_sub(1);
  // The next waiter may fit beside this item too.
  std::condition_variable* next = waiterThatFits();
  lock.unlock();
  if (next != nullptr) next->notify_one();
  return admitted;
}

void Schedule::release(std::uint64_t memory) {
  if (memory == 0) return;
  memoryInUse_.fetch_sub(memory);
  if (waitingCount_.load() == 0) return;
  std::unique_lock<std::mutex> lock(admission_);
  std::condition_variable* next = waiterThatFits();
  lock.unlock();
  if (next != nullptr) next->notify_one();
}

// Wakes the reader: the lock is taken so that a reader between its look and its wait gets
// the signal.
void Schedule::wakeReader() {
  { const std::lock_guard<std::mutex> lock(progressLock_); }
  readerWake_.notify_one();
}

// Claims the next item into `item`, without a lock while one is there; waits while every item
// there is claimed and more may come (saying so to the work each kIdleLook). False when none
// is left.
bool Schedule::claimItem(std::size_t& item) {
  for (;;) {
    std::size_t next = nextClaim_.load();
    while (next < count_.load()) {
      if (nextClaim_.compare_exchange_weak(next, next + 1)) {
        item = next;
        return true;
      }
    }
    std::unique_lock<std::mutex> lock(progressLock_);
    // Looked at again under the lock under which items come and the end is said.
    if (nextClaim_.load() < count_.load()) continue;
    if (complete_.load()) return false;
    ++idleWorkers_;
    const bool waited = itemsWake_.wait_for(lock, kIdleLook) == std::cv_status::timeout;
    --idleWorkers_;
    if (waited) {
      lock.unlock();
      work_.waited();
    }
  }
}

// Starts one more worker, unless as many as may be have been (`workers_`, and one an item
// there is). False when none was started.
bool Schedule::startWorker() {
  unsigned started = workersStarted_.load();
  do {
    if (noMoreThreads_.load() || started >= workers_ || started >= count_.load()) return false;
  } while (!workersStarted_.compare_exchange_weak(started, started + 1));
  // Counted before it starts, by a thread that is itself counted or before the end is said:
  // the count never drops to 0 while a worker is still to come.
  workersRunning_.fetch_add(1);
  std::thread thread;
  if (!platform::startThread<&Schedule::workOnItems>(thread, *this)) {
    workersRunning_.fetch_sub(1);
    workersStarted_.fetch_sub(1);  // its place is free: the caller may take it
    noMoreThreads_.store(true);
    return false;
  }
  const std::lock_guard<std::mutex> lock(threadsLock_);
  threads_.push_back(std::move(thread));
  return true;
}

bool anotherWorkerPays(std::chrono::steady_clock::duration took, std::size_t left,
                       std::uint64_t workers) {
  if (left == 0) return false;
  if (took >= kSlowItem) return true;
  const auto saved = std::chrono::duration_cast<std::chrono::microseconds>(took) * left;
  return saved >= kWorkerPays * (workers * (workers + 1));
}

bool Schedule::anotherWorkerPays(std::chrono::steady_clock::duration took) const {
  const std::size_t count = count_.load();
  const std::size_t next = nextClaim_.load();
  return next < count && varnok::anotherWorkerPays(took, count - next, workersStarted_.load());
}

std::chrono::steady_clock::duration Schedule::performItem(std::size_t item,
                                                          std::condition_variable& wake) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t memory = work_.prepare(item);
  const auto prepared = std::chrono::steady_clock::now();
  const bool admitted = admit(memory, wake);
  if (admitted) current_.store(item, std::memory_order_relaxed);
  const auto letIn = std::chrono::steady_clock::now();
  const std::uint64_t bytes = work_.perform(item, admitted);
  // The item's own time, without its wait for memory: a worker more would wait as well.
  const auto took = (prepared - start) + (std::chrono::steady_clock::now() - letIn);
  if (admitted) release(memory);

  doneBytes_.fetch_add(bytes, std::memory_order_relaxed);
  doneCount_.fetch_add(1, std::memory_order_relaxed);
  // Set after what perform wrote, and before the reader's wish is looked at: a reader that
  // said it waits for this item after this either sees it done or is woken.
  doneFlag(item).store(true);
  if (readerWaitsFor_.load() == item) wakeReader();
  return took;
}

void Schedule::workOnItems() {
  // This worker's own wake-up, while it waits to let an item in.
  std::condition_variable& admissionWake = wakes_[nextWorker_.fetch_add(1)];
  // A worker's first item tells little of the items: its time holds the thread's own start
  // (its stack, its first allocations), which on a busy or virtual machine can take longer
  // than kSlowItem, and each worker it started would start another. It counts only when it
  // took kSlowFirstItem (a copy flushed to a disk, a share).
  bool first = true;
  for (;;) {
    if (work_.stopping()) break;
    std::size_t item = 0;
    if (!claimItem(item)) break;
    const auto took = performItem(item, admissionWake);
    const bool tells = !first || took >= kSlowFirstItem;
    if (tells && anotherWorkerPays(took) && !work_.stopping()) startWorker();
    first = false;
  }
  work_.workerEnds();
  workersRunning_.fetch_sub(1);
  wakeReader();
}

bool Schedule::performOne() {
  // The calling thread takes the place of a worker not started: never more items at once than
  // the workers allowed (with --jobs 1, none).
  unsigned started = workersStarted_.load();
  do {
    if (started >= workers_) return false;
  } while (!workersStarted_.compare_exchange_weak(started, started + 1));
  std::size_t item = nextClaim_.load();
  bool claimed = false;
  while (item < count_.load() && !work_.stopping()) {
    if (nextClaim_.compare_exchange_weak(item, item + 1)) {
      claimed = true;
      break;
    }
  }
  // The wake-up after the workers' own.
  const bool quick = claimed && performItem(item, wakes_[workers_]) < kSlowItem;
  workersStarted_.fetch_sub(1);
  return quick;
}

Schedule::Schedule(ScheduleWork& work, unsigned workers, std::uint64_t budget)
    : work_(work),
      workers_(workers),
      budget_(budget),
      // One wake-up per worker, and one for this thread should it work alone or beside them.
      wakes_(workers + 1) {
  threads_.reserve(workers);
}

Schedule::~Schedule() {
  if (!complete_.load()) {
    {
      const std::lock_guard<std::mutex> lock(progressLock_);
      complete_.store(true);
    }
    itemsWake_.notify_all();
  }
  join();
  for (std::atomic<std::atomic<bool>*>& chunk : done_) delete[] chunk.load();
}

void Schedule::addItems(std::size_t count) {
  std::size_t wake = 0;
  {
    const std::lock_guard<std::mutex> lock(progressLock_);
    const std::size_t before = count_.load();
    if (count <= before) return;
    // The chunks that the new items' ends fall in, made before the items are there to be
    // claimed or looked at.
    for (unsigned chunk = donePlace(before).chunk; chunk <= donePlace(count - 1).chunk; ++chunk) {
      if (done_[chunk].load(std::memory_order_relaxed) != nullptr) continue;
      const std::size_t size = std::size_t{1} << (kFirstDoneBits + chunk);
      auto* ends = new std::atomic<bool>[size];
      for (std::size_t i = 0; i < size; ++i) ends[i].store(false, std::memory_order_relaxed);
      done_[chunk].store(ends, std::memory_order_release);
    }
    count_.store(count);
    // An idle worker for each so many items not claimed, or one when every worker is idle: a
    // worker that ends its item claims the next one without waiting, so a walk slower than
    // the workers keeps only as many of them busy as it needs, and wakes none for each file.
    const std::size_t claimed = std::min(nextClaim_.load(), count);
    const std::size_t unclaimed = count - claimed;
    const bool allIdle = idleWorkers_ == workersRunning_.load();
    wake = std::min<std::size_t>(idleWorkers_, unclaimed / kItemsPerWake);
    if (wake == 0 && allIdle && unclaimed != 0) wake = idleWorkers_ != 0 ? 1 : 0;
  }
  for (std::size_t i = 0; i < wake; ++i) itemsWake_.notify_one();
  // The first workers, one an item; the others start once items take long.
  while (workersStarted_.load() < kFirstWorkers && startWorker()) {
  }
}

void Schedule::endItems() {
  bool alone = false;
  {
    const std::lock_guard<std::mutex> threadsGuard(threadsLock_);
    // No thread to be had: the items are performed here, one after the other. Counted as a
    // worker before the end is said, so that the reader waits for it.
    alone = threads_.empty() && count_.load() != 0 && !complete_.load();
  }
  if (alone) workersRunning_.fetch_add(1);
  {
    const std::lock_guard<std::mutex> lock(progressLock_);
    complete_.store(true);
  }
  itemsWake_.notify_all();  // every idle worker learns that no item comes
  readerWake_.notify_one();
  if (alone) workOnItems();
}

void Schedule::run(std::size_t count) {
  addItems(count);
  endItems();
}

std::size_t Schedule::itemCount() const { return count_.load(); }

bool Schedule::moreItemsToCome() const { return !complete_.load(); }

bool Schedule::isDone(std::size_t item) const {
  return item < count_.load() && doneFlag(item).load();
}

bool Schedule::workersRunning() const {
  // The end first: a worker that works alone is counted before the end is said.
  const bool complete = complete_.load();
  return workersRunning_.load() != 0 || !complete;
}

void Schedule::awaitItem(std::size_t item, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(progressLock_);
  readerWaitsFor_.store(item);
  // Looked at after the wish is said, under the lock that a worker takes to wake this thread.
  if (!isDone(item) && workersRunning()) readerWake_.wait_for(lock, timeout);
  readerWaitsFor_.store(~std::size_t{0});
}

ScheduleProgress Schedule::progress() const {
  ScheduleProgress progress;
  progress.done = doneCount_.load(std::memory_order_relaxed);
  progress.bytes = doneBytes_.load(std::memory_order_relaxed);
  progress.current = current_.load(std::memory_order_relaxed);
  return progress;
}

std::size_t Schedule::waitingItems() const { return waitingCount_.load(); }

void Schedule::join() {
  // A worker may start another until it ends: the list is looked at again after each join.
  for (std::size_t i = 0;; ++i) {
    std::thread thread;
    {
      const std::lock_guard<std::mutex> lock(threadsLock_);
      if (i >= threads_.size()) break;
      thread = std::move(threads_[i]);
    }
    if (thread.joinable()) thread.join();
  }
  const std::lock_guard<std::mutex> lock(threadsLock_);
  threads_.clear();
}

}  // namespace varnok
