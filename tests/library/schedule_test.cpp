// The schedule of a library run without any file: items with memory needs on real worker
// threads, checked for the order and the memory that the schedule promises.
#include "library/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/fake_platform.h"

namespace {

// No item quicker than this starts another worker beside the first ones (with 5 workers or
// more and at most 200 items left, one more pays only after an item of 150 µs).
constexpr std::chrono::microseconds kQuickItem{90};

// Items with memory needs, performed on the schedule's workers: what each saw.
struct Items final : varnok::ScheduleWork {
  std::vector<std::uint64_t> memory;  // each item's need
  std::uint64_t budget = 0;
  std::atomic<std::uint64_t> held{0};                   // the memory of the items being performed
  std::atomic<std::size_t> stopAfter{~std::size_t{0}};  // stop once this many are performed
  std::atomic<std::size_t> performed{0};
  std::mutex lock;
  std::vector<int> prepared;  // how often each item was prepared
  std::vector<int> admitted;  // ... performed after its admission
  std::vector<int> dropped;   // ... dropped because the run stopped
  std::vector<std::size_t> admissionOrder;
  bool overBudget = false;  // an item was performed beside others past the budget
  int workersEnded = 0;
  std::chrono::microseconds takes{0};  // how long each item's work takes
  // When each item's preparing began, and how many items took kQuickItem or longer from then
  // to the end of their work, as this side saw it: any of them may have started a worker.
  std::vector<std::chrono::steady_clock::time_point> begun;
  std::atomic<int> tookLong{0};
  // When set, the second item is prepared only once the first is let in, and the first's
  // work, and the preparing of every item past the second, wait until an item has waited for
  // its turn: the second, which does not fit beside the first.
  bool queueBehindSecond = false;
  const varnok::Schedule* schedule = nullptr;
  std::atomic<bool> firstIn{false};
  std::atomic<bool> sawWaiter{false};
  // The items performed on the thread `caller` (when set), beside the workers.
  std::thread::id caller{};
  std::atomic<int> byCaller{0};

  void awaitAWaiter() {
    while (!sawWaiter.load()) {
      if (schedule->waitingItems() != 0) sawWaiter = true;
      std::this_thread::yield();
    }
  }

  std::uint64_t prepare(std::size_t item) override {
    begun[item] = std::chrono::steady_clock::now();
    if (queueBehindSecond && item == 1) {
      while (!firstIn.load()) std::this_thread::yield();
    }
    if (queueBehindSecond && item >= 2) awaitAWaiter();
    const std::lock_guard<std::mutex> guard(lock);
    ++prepared[item];
    return memory[item];
  }

  std::uint64_t perform(std::size_t item, bool isAdmitted) override {
    if (!isAdmitted) {
      const std::lock_guard<std::mutex> guard(lock);
      ++dropped[item];
      return 0;
    }
    if (queueBehindSecond && item == 0) {
      firstIn = true;
      awaitAWaiter();
    }
    const std::uint64_t need = memory[item];
    const std::uint64_t now = held.fetch_add(need) + need;
    {
      const std::lock_guard<std::mutex> guard(lock);
      ++admitted[item];
      admissionOrder.push_back(item);
      // Beside others the budget holds; an item larger than the budget runs alone, but for the
      // items that hold nothing.
      if (need != 0 && now > budget && now != need) overBudget = true;
    }
    if (takes.count() != 0) {
      std::this_thread::sleep_for(takes);
    } else {
      std::this_thread::yield();
    }
    held.fetch_sub(need);
    if (std::this_thread::get_id() == caller) byCaller.fetch_add(1);
    if (std::chrono::steady_clock::now() - begun[item] >= kQuickItem) tookLong.fetch_add(1);
    performed.fetch_add(1);
    return need;
  }

  bool stopping() override { return performed.load() >= stopAfter.load(); }

  void workerEnds() override {
    const std::lock_guard<std::mutex> guard(lock);
    ++workersEnded;
  }
};

// Runs the items on up to `workers` workers, all known at the start or (`asTheyCome`) added
// one at a time while the schedule runs, and checks what the reader sees at the end.
void runItems(Items& items, unsigned workers, bool asTheyCome = false) {
  const std::size_t count = items.memory.size();
  items.prepared.assign(count, 0);
  items.admitted.assign(count, 0);
  items.dropped.assign(count, 0);
  items.begun.assign(count, {});
  varnok::Schedule schedule(items, workers, items.budget);
  items.schedule = &schedule;
  if (asTheyCome) {
    for (std::size_t i = 1; i <= count; ++i) schedule.addItems(i);
    schedule.endItems();
  } else {
    schedule.run(count);
  }
  while (schedule.workersRunning()) schedule.awaitItem(count - 1, std::chrono::milliseconds(100));
  schedule.join();
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(schedule.isDone(i), items.prepared[i] == 1) << "item " << i;
  }
  std::uint64_t bytes = 0;
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    done += static_cast<std::size_t>(items.admitted[i] + items.dropped[i]);
    if (items.admitted[i] != 0) bytes += items.memory[i];
  }
  const varnok::ScheduleProgress progress = schedule.progress();
  EXPECT_EQ(progress.done, done);
  EXPECT_EQ(progress.bytes, bytes);
}

TEST(Schedule, EveryItemIsLetInOnceWithinTheBudget) {
  const struct {
    const char* name;
    unsigned workers;
    bool threads;
  } cases[] = {{"eight workers", 8, true},
               {"one worker", 1, true},
               {"no thread to be had: all on the caller's", 8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::world().refuseThreads = !c.threads;
    Items items;
    items.budget = 1000;
    // Small, large and over-budget needs, and items that need nothing (settled ones).
    for (std::size_t i = 0; i < 300; ++i) {
      items.memory.push_back(i % 37 == 0 ? 1500 : i % 5 == 0 ? 0 : (i * 7919) % 600);
    }
    runItems(items, c.workers);
    EXPECT_FALSE(items.overBudget);
    std::vector<std::size_t> expected(items.memory.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    // One worker lets the items in in the walk's order; with more, every item is let in
    // exactly once.
    std::vector<std::size_t> order = items.admissionOrder;
    if (c.workers == 1 || !c.threads) {
      EXPECT_EQ(order, expected);
    }
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, expected);
    EXPECT_GE(items.workersEnded, 1);
    EXPECT_LE(items.workersEnded, c.threads ? static_cast<int>(c.workers) : 1);
  }
  fake::reset();
}

TEST(Schedule, AStopDropsTheItemsWaitingAndClaimsNoMore) {
  for (const unsigned workers : {1u, 4u, 16u}) {
    SCOPED_TRACE(workers);
    fake::reset();
    Items items;
    items.budget = 100;
    items.memory.assign(200, 60);  // one at a time: the others wait for their turn
    items.stopAfter = 10;
    runItems(items, workers);
    std::size_t admitted = 0;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < items.memory.size(); ++i) {
      EXPECT_LE(items.admitted[i] + items.dropped[i], 1) << "item " << i;
      EXPECT_EQ(items.admitted[i] + items.dropped[i], items.prepared[i]) << "item " << i;
      admitted += static_cast<std::size_t>(items.admitted[i]);
      dropped += static_cast<std::size_t>(items.dropped[i]);
    }
    // The stop comes after the tenth; the items let in before it saw it still finish.
    EXPECT_GE(admitted, 10u);
    EXPECT_LE(admitted, 10u + workers);
    EXPECT_LE(dropped, workers) << "only the items claimed before the stop are dropped";
  }
  fake::reset();
}

// Items that come while the schedule runs: each is done before the next comes (what a walk
// that goes on needs: a file's line before the walk ends), workers start one an item at most,
// and once no more come the reader sees the end. With no thread to be had, the items wait for
// the end and are all done then on the caller's thread.
TEST(Schedule, ItemsThatComeWhileItRunsAreDoneAsTheyCome) {
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "threads" : "no thread to be had");
    fake::reset();
    fake::world().refuseThreads = !threads;
    Items items;
    items.budget = 1000;
    items.memory.assign(5, 10);
    items.prepared.assign(5, 0);
    items.admitted.assign(5, 0);
    items.dropped.assign(5, 0);
    items.begun.assign(5, {});
    varnok::Schedule schedule(items, 3, items.budget);
    EXPECT_TRUE(schedule.workersRunning()) << "more items may come";
    for (std::size_t count = 1; count <= items.memory.size(); ++count) {
      schedule.addItems(count);
      EXPECT_EQ(schedule.itemCount(), count);
      EXPECT_LE(fake::threadsStarted(), static_cast<int>(std::min<std::size_t>(count, 3)));
      if (threads) {
        while (!schedule.isDone(count - 1)) {
          schedule.awaitItem(count - 1, std::chrono::milliseconds(100));
        }
      } else {
        EXPECT_FALSE(schedule.isDone(count - 1));
      }
    }
    // A worker waits for an item yet to come; the end releases it.
    schedule.awaitItem(items.memory.size(), std::chrono::milliseconds(1));
    EXPECT_TRUE(schedule.moreItemsToCome());
    schedule.endItems();
    EXPECT_FALSE(schedule.moreItemsToCome());
    schedule.join();
    EXPECT_FALSE(schedule.workersRunning());
    for (std::size_t i = 0; i < items.memory.size(); ++i) {
      EXPECT_TRUE(schedule.isDone(i)) << i;
      EXPECT_EQ(items.admitted[i], 1) << i;
    }
    EXPECT_EQ(fake::threadsStarted(), threads ? 3 : 0);
    EXPECT_EQ(items.workersEnded, threads ? 3 : 1);
  }
  fake::reset();
}

// A large item that must wait is let in before any item that comes after it, however many
// small ones would fit beside what is let in meanwhile.
TEST(Schedule, ALargeItemThatWaitsIsNotPassedOver) {
  for (const bool asTheyCome : {false, true}) {
    SCOPED_TRACE(asTheyCome ? "items that come while it runs" : "every item at the start");
    fake::reset();
    Items items;
    items.budget = 100;
    items.memory = {60, 100};
    items.memory.resize(22, 10);
    items.queueBehindSecond = true;
    runItems(items, 4, asTheyCome);
    EXPECT_TRUE(items.sawWaiter);
    EXPECT_FALSE(items.overBudget);
    const auto at = [&](std::size_t item) {
      return std::find(items.admissionOrder.begin(), items.admissionOrder.end(), item) -
             items.admissionOrder.begin();
    };
    ASSERT_EQ(items.admissionOrder.size(), items.memory.size());
    EXPECT_EQ(at(0), 0);
    for (std::size_t i = 2; i < items.memory.size(); ++i) {
      EXPECT_LT(at(1), at(i)) << "item " << i << " passed the item of 100";
    }
  }
  fake::reset();
}

// A few workers start at once, and more only while the items left take long: each worker's
// start costs more than a few quick items save. So it is when the items come while the
// schedule runs.
TEST(Schedule, AnotherWorkerPaysOnlyForALongItemOrManyWaiting) {
  using std::chrono::microseconds;
  const struct {
    const char* name;
    microseconds took;
    std::size_t left;
    std::uint64_t workers;
    bool pays;
  } cases[] = {
      {"nothing left", microseconds{5000}, 0, 4, false},
      {"a slow item, one left", microseconds{500}, 1, 4, true},
      {"just under slow, few left", microseconds{499}, 1, 4, false},
      // 4 workers: one more saves took * left / 20, which pays from 1 ms of it on.
      {"quick items, just enough left", microseconds{25}, 800, 4, true},
      {"quick items, one short", microseconds{25}, 799, 4, false},
      {"quick items, many workers", microseconds{25}, 800, 8, false},
      {"instant items", microseconds{0}, 1000000, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(varnok::anotherWorkerPays(c.took, c.left, c.workers), c.pays);
  }
}

// On real threads: items of milliseconds start every worker allowed, and quick items only
// the first ones. A loaded machine that stops a worker in the middle of a quick item makes it
// look slow, and the schedule rightly starts another: every worker past the first ones must
// be explained by an item that took long as the items saw it.
TEST(Schedule, MoreWorkersStartOnlyWhileItemsTakeLong) {
  const struct {
    const char* name;
    std::size_t count;
    std::chrono::microseconds takes;
    bool all;  // every worker allowed is started
  } cases[] = {{"a few quick items", 200, std::chrono::microseconds{0}, false},
               {"items of 3 ms", 100, std::chrono::microseconds{3000}, true},
               {"many items of 100 us", 4000, std::chrono::microseconds{100}, true}};
  for (const auto& c : cases) {
    for (const bool asTheyCome : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(asTheyCome ? "items that come while it runs" : "every item at the start");
      fake::reset();
      Items items;
      items.budget = 1000;
      items.takes = c.takes;
      items.memory.assign(c.count, 1);
      runItems(items, 16, asTheyCome);
      EXPECT_GE(items.workersEnded, static_cast<int>(varnok::kFirstWorkers));
      EXPECT_EQ(items.workersEnded, fake::threadsStarted());
      if (c.all) {
        EXPECT_EQ(items.workersEnded, 16);
      } else {
        EXPECT_LE(items.workersEnded, static_cast<int>(varnok::kFirstWorkers) + items.tookLong)
            << items.tookLong << " items took long";
      }
      EXPECT_EQ(std::count(items.admitted.begin(), items.admitted.end(), 1),
                static_cast<std::ptrdiff_t>(items.memory.size()));
    }
  }
  fake::reset();
}

// The caller performs items beside the workers in the place of a worker not started, within
// the budget, each once; where every worker allowed is started (one, as with --jobs 1), it
// performs none. Its help ends with the first item that took kSlowItem (that one performed).
// What the caller did is counted by the thread that performed each item, not by how long
// they took: a loaded machine makes any item slow.
TEST(Schedule, TheCallerPerformsItemsOnlyInThePlaceOfAWorkerNotStarted) {
  struct Case {
    unsigned workers;
    bool threads;
    std::chrono::microseconds takes;
    bool helps;  // the first item claimed is the caller's
  };
  const Case cases[] = {
      {1, true, {}, false}, {1, false, {}, true}, {8, false, std::chrono::microseconds(600), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + (c.threads ? " workers" : " workers, no thread"));
    fake::reset();
    fake::world().refuseThreads = !c.threads;
    Items items;
    items.budget = 100;
    items.memory.assign(40, 30);
    items.takes = c.takes;
    items.prepared.assign(40, 0);
    items.admitted.assign(40, 0);
    items.dropped.assign(40, 0);
    items.begun.assign(40, {});
    items.caller = std::this_thread::get_id();
    varnok::Schedule schedule(items, c.workers, items.budget);
    items.schedule = &schedule;
    schedule.addItems(items.memory.size());
    const bool quick = schedule.performOne();
    EXPECT_EQ(items.byCaller.load(), c.helps ? 1 : 0);
    if (c.takes >= varnok::kSlowItem || !c.helps) {
      EXPECT_FALSE(quick);
    }
    while (quick && schedule.performOne()) {
    }
    if (!c.helps) {
      EXPECT_EQ(items.byCaller.load(), 0) << "every worker allowed is started";
    }
    schedule.endItems();
    schedule.join();
    EXPECT_FALSE(items.overBudget);
    for (std::size_t i = 0; i < items.memory.size(); ++i) {
      EXPECT_EQ(items.admitted[i], 1) << i;
      EXPECT_TRUE(schedule.isDone(i)) << i;
    }
  }
  fake::reset();
}

TEST(Schedule, NoItemsStartsNoWork) {
  fake::reset();
  Items items;
  runItems(items, 4);
  EXPECT_EQ(items.workersEnded, 0);
}

}  // namespace
