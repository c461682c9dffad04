#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; true if it did.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AsyncMutex, ExcludesAndServesWaitersInArrivalOrder) {
  Runtime rt(8);
  AsyncMutex mutex;
  std::atomic<int> inside = 0;
  std::atomic<int> max_inside = 0;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> finished = 0;

  // Hold the lock while the waiters queue up, so that their arrival order is known.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.held());
  constexpr int waiters = 64;
  for (int i = 0; i < waiters; ++i) {
    // Spawn one at a time and wait until it queued, so the FIFO order is the spawn order.
    rt.spawn([](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& max_inside,
                std::mutex& order_mutex, std::vector<int>& order, std::atomic<int>& finished,
                int i) -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      const int now = inside.fetch_add(1) + 1;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      co_await sleep_for(100us);
      inside.fetch_sub(1);
      finished.fetch_add(1);
    }(mutex, inside, max_inside, order_mutex, order, finished, i));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  first.release();
  ASSERT_TRUE(eventually([&] { return finished.load() == waiters; }));
  EXPECT_EQ(max_inside.load(), 1);
  std::vector<int> expected(waiters);
  for (int i = 0; i < waiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, CountsStayConsistentUnderContention) {
  Runtime rt(8);
  AsyncMutex mutex;
  long counter = 0;  // protected by `mutex` only
  std::atomic<int> finished = 0;
  constexpr int tasks = 200;
  for (int t = 0; t < tasks; ++t) {
    rt.spawn(
        [](AsyncMutex& mutex, long& counter, std::atomic<int>& finished) -> asio::awaitable<void> {
          for (int k = 0; k < 50; ++k) {
            auto guard = co_await mutex.lock();
            const long before = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = before + 1;
          }
          finished.fetch_add(1);
        }(mutex, counter, finished));
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == tasks; }));
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.held());
  EXPECT_EQ(counter, tasks * 50L);
}

TEST(Semaphore, NeverHasMoreHoldersThanPermits) {
  Runtime rt(8);
  auto semaphore = std::make_shared<Semaphore>(3);
  std::atomic<int> holders = 0;
  std::atomic<int> max_holders = 0;
  std::atomic<int> finished = 0;
  for (int t = 0; t < 50; ++t) {
    rt.spawn([](std::shared_ptr<Semaphore> semaphore, std::atomic<int>& holders,
                std::atomic<int>& max_holders,
                std::atomic<int>& finished) -> asio::awaitable<void> {
      auto permit = co_await semaphore->acquire();
      const int now = holders.fetch_add(1) + 1;
      int seen = max_holders.load();
      while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
      }
      co_await sleep_for(200us);
      holders.fetch_sub(1);
      finished.fetch_add(1);
    }(semaphore, holders, max_holders, finished));
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == 50; }));
  EXPECT_EQ(max_holders.load(), 3);
  EXPECT_TRUE(eventually([&] { return semaphore->available() == 3; }));
}

TEST(Semaphore, PermitComesBackOnEveryPath) {
  struct Case {
    const char* name;
    bool early_return;
    bool throws;
  };
  for (const Case c : {Case{"normal end", false, false}, Case{"early return", true, false},
                       Case{"exception", false, true}}) {
    SCOPED_TRACE(c.name);
    Runtime rt(2);
    auto semaphore = std::make_shared<Semaphore>(1);
    std::atomic<bool> done = false;
    rt.spawn([](std::shared_ptr<Semaphore> semaphore, std::atomic<bool>& done,
                Case c) -> asio::awaitable<void> {
      struct Flag {
        std::atomic<bool>& f;
        ~Flag() { f = true; }
      } flag{done};
      auto permit = co_await semaphore->acquire();
      if (c.early_return) co_return;
      if (c.throws) throw std::runtime_error("task failed");
      co_await sleep_for(1ms);
    }(semaphore, done, c));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(eventually([&] { return semaphore->available() == 1; }));
  }
}

TEST(Runtime, ShutdownCancelsParkedTasksAndReleasesWhatTheyOwn) {
  auto semaphore = std::make_shared<Semaphore>(1);
  auto mutex = std::make_shared<AsyncMutex>();
  auto held_permit = std::make_shared<Permit>(semaphore->try_acquire());
  auto held_guard = std::make_shared<AsyncMutex::Guard>(mutex->try_lock());
  ASSERT_TRUE(held_permit->held());
  ASSERT_TRUE(held_guard->held());

  auto owned = std::make_shared<int>(7);  // each task keeps a copy; all must be released
  auto sleeping_permit_source = std::make_shared<Semaphore>(1);
  std::atomic<int> parked = 0;
  {
    Runtime rt(4);
    rt.spawn([](std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<int>,
                std::atomic<int>& parked) -> asio::awaitable<void> {
      parked.fetch_add(1);
      auto guard = co_await mutex->lock();  // never granted
    }(mutex, owned, parked));
    rt.spawn([](std::shared_ptr<Semaphore> semaphore, std::shared_ptr<int>,
                std::atomic<int>& parked) -> asio::awaitable<void> {
      parked.fetch_add(1);
      auto permit = co_await semaphore->acquire();  // never granted
    }(semaphore, owned, parked));
    rt.spawn([](std::shared_ptr<Semaphore> source, std::shared_ptr<int>,
                std::atomic<int>& parked) -> asio::awaitable<void> {
      auto permit = co_await source->acquire();
      parked.fetch_add(1);
      co_await sleep_for(1h);
    }(sleeping_permit_source, owned, parked));
    ASSERT_TRUE(eventually([&] { return parked.load() == 3; }));
    std::this_thread::sleep_for(5ms);
    const auto started = std::chrono::steady_clock::now();
    rt.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(rt.tasks_alive(), 0u);
  }
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(sleeping_permit_source->available(), 1u);  // the cancelled sleeper gave its permit back
  // The cancelled waiters left the queues: the units held here are the only ones taken.
  held_permit->release();
  held_guard->release();
  EXPECT_EQ(semaphore->available(), 1u);
  EXPECT_TRUE(mutex->try_lock().held());
}

TEST(Runtime, BlockingRunOnAWorkerCompletesWhileOtherTasksProgress) {
  Runtime rt(2);
  std::atomic<int> ticks = 0;
  std::atomic<bool> stop = false;
  rt.spawn([](std::atomic<int>& ticks, std::atomic<bool>& stop) -> asio::awaitable<void> {
    while (!stop) {
      co_await sleep_for(1ms);
      ticks.fetch_add(1);
    }
  }(ticks, stop));
  std::promise<int> result;
  rt.spawn([](std::atomic<int>& ticks, std::promise<int>& result) -> asio::awaitable<void> {
    // As a repository's destructor does: block this worker on an operation of its own.
    const int before = ticks.load();
    int value = block_on([]() -> asio::awaitable<int> {
      co_await sleep_for(50ms);
      co_return 42;
    }());
    EXPECT_GT(ticks.load(), before);  // the other worker went on meanwhile
    result.set_value(value);
    co_return;
  }(ticks, result));
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), 42);
  stop = true;
}

TEST(Runtime, SpawnAfterShutdownIsDropped) {
  Runtime rt(1);
  rt.shutdown();
  auto owned = std::make_shared<int>(1);
  rt.spawn([](std::shared_ptr<int>) -> asio::awaitable<void> { co_return; }(owned));
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(rt.tasks_alive(), 0u);
}

// A completion delivered from another thread (one of gRPC's) holds work on the pool until that
// thread is done with the pool's executor, which may be after its waiter resumed and its task
// ended: shutdown must not tear the pool down before.
TEST(Runtime, ShutdownWaitsForWorkHeldOnThePool) {
  Runtime rt(2);
  std::optional work(asio::prefer(rt.executor(), asio::execution::outstanding_work.tracked));
  std::atomic<bool> shut_down = false;
  std::thread closer([&] {
    rt.shutdown();
    shut_down = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(shut_down.load()) << "the pool was torn down while work was held on it";
  work.reset();
  closer.join();
  EXPECT_TRUE(shut_down.load());
}

TEST(Runtime, MainFlowRunsOnTheCallingThread) {
  Runtime rt(2);
  const auto caller = std::this_thread::get_id();
  std::thread::id flow_thread;
  std::thread::id task_thread;
  std::promise<void> task_done;
  block_on([](Runtime& rt, std::thread::id& flow_thread, std::thread::id& task_thread,
              std::promise<void>& task_done) -> asio::awaitable<void> {
    flow_thread = std::this_thread::get_id();
    rt.spawn(
        [](std::thread::id& task_thread, std::promise<void>& task_done) -> asio::awaitable<void> {
          task_thread = std::this_thread::get_id();
          task_done.set_value();
          co_return;
        }(task_thread, task_done));
    co_await sleep_for(1ms);
  }(rt, flow_thread, task_thread, task_done));
  ASSERT_EQ(task_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(flow_thread, caller);
  EXPECT_NE(task_thread, caller);
}

}  // namespace
}  // namespace korvane::runtime
