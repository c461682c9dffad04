#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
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

// The unit is handed to a waiter, and the waiter is cancelled before it has resumed (its event
// loop has not run yet). It must not go on as if it held the lock, and the unit goes back.
TEST(AsyncMutex, AWaiterCancelledAfterTheLockCameButBeforeItResumedGoesNoFurther) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.held());
  asio::io_context context;
  asio::cancellation_signal signal;
  bool locked = false;
  std::exception_ptr ended;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        locked = true;
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { ended = e; }));
  context.poll();  // up to the wait
  ASSERT_EQ(mutex.waiting(), 1u);
  held.release();  // hands the lock on; the waiter's event loop has not run it
  ASSERT_EQ(mutex.waiting(), 0u);
  signal.emit(asio::cancellation_type::terminal);
  context.run();
  EXPECT_FALSE(locked) << "the waiter went on after it had been cancelled";
  EXPECT_TRUE(is_cancellation(ended));
  EXPECT_TRUE(mutex.try_lock().held()) << "the lock handed to the cancelled waiter was kept";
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

// A task for the spawn/shutdown race: counts its start and its end, and sleeps far longer than a
// round takes, so that only a cancellation ends it early.
asio::awaitable<void> sleep_until_cancelled(std::shared_ptr<int>, std::atomic<int>& started,
                                            std::atomic<int>& ended,
                                            std::atomic<int>& not_cancelled) {
  started.fetch_add(1);
  struct CountEnd {
    std::atomic<int>& ended;
    ~CountEnd() { ended.fetch_add(1); }
  } count_end{ended};
  co_await sleep_for(20s);
  not_cancelled.fetch_add(1);  // the cancellation was lost
}

// Several threads keep spawning while another shuts the run time down. Each task is either
// dropped unstarted or started and then cancelled; shutdown returns once every started task has
// ended, and nothing a task owned is kept.
TEST(Runtime, SpawnsRacingAShutdownAreDroppedOrCancelled) {
  constexpr int rounds = 300;
  constexpr int spawners = 8;
  constexpr int spawns_each = 200;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto owned = std::make_shared<int>(round);
    std::atomic<int> started = 0;
    std::atomic<int> ended = 0;
    std::atomic<int> not_cancelled = 0;
    {
      Runtime rt(4);
      std::atomic<bool> go = false;
      std::vector<std::thread> threads;
      for (int t = 0; t < spawners; ++t) {
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < spawns_each; ++i) {
            rt.spawn(sleep_until_cancelled(owned, started, ended, not_cancelled));
          }
        });
      }
      go = true;
      // Shut down while the spawners are still at it.
      while (rt.tasks_alive() < static_cast<std::size_t>(spawners * 4)) {
        std::this_thread::yield();
      }
      rt.shutdown();
      EXPECT_EQ(rt.tasks_alive(), 0u);
      EXPECT_EQ(started.load(), ended.load());
      for (auto& thread : threads) thread.join();
      EXPECT_EQ(rt.tasks_alive(), 0u);  // the spawns after shutdown were dropped
    }
    EXPECT_EQ(not_cancelled.load(), 0);
    EXPECT_EQ(owned.use_count(), 1);
  }
}

// Another thread (as gRPC's do) posts a task's completion and still holds the pool's work for a
// while after the post, when the task may already have ended. Shutdown must wait for that work:
// the posting thread still touches the pool.
TEST(Runtime, ShutdownWaitsForWorkHeldByAThreadThatPostedACompletion) {
  Runtime rt(2);
  std::thread poster;
  std::atomic<bool> released = false;
  std::atomic<bool> task_ended = false;
  rt.spawn([](std::thread& poster, std::atomic<bool>& released,
              std::atomic<bool>& task_ended) -> asio::awaitable<void> {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
          poster = std::thread([handler = std::move(handler), &released]() mutable {
            auto work = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(work, std::move(handler));
            std::this_thread::sleep_for(100ms);
            released = true;
          });
        },
        asio::use_awaitable);
    task_ended = true;
  }(poster, released, task_ended));
  ASSERT_TRUE(eventually([&] { return task_ended.load(); }));
  rt.shutdown();
  EXPECT_TRUE(released.load()) << "shutdown returned while another thread held the pool's work";
  poster.join();
}

// At shutdown a task may be woken by another task's cancellation: here the other held a mutex that
// is handed on as it unwinds. The woken task must end as cancelled, not take one more step after
// the lock, whichever order the cancellations run in.
TEST(Runtime, ATaskWokenByAnotherTasksCancellationAtShutdownTakesNoStep) {
  constexpr int pairs = 32;
  std::vector<std::unique_ptr<AsyncMutex>> mutexes;
  for (int i = 0; i < pairs; ++i) mutexes.push_back(std::make_unique<AsyncMutex>());
  std::atomic<int> holding = 0;
  std::atomic<int> stepped = 0;
  {
    Runtime rt(4);
    // The holders are spawned first, so that their cancellations are the first to be posted.
    for (auto& mutex : mutexes) {
      rt.spawn([](AsyncMutex& mutex, std::atomic<int>& holding) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        holding.fetch_add(1);
        co_await sleep_for(20s);
      }(*mutex, holding));
    }
    ASSERT_TRUE(eventually([&] { return holding.load() == pairs; }));
    for (auto& mutex : mutexes) {
      rt.spawn([](AsyncMutex& mutex, std::atomic<int>& stepped) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        stepped.fetch_add(1);
      }(*mutex, stepped));
    }
    ASSERT_TRUE(eventually([&] {
      for (auto& mutex : mutexes) {
        if (mutex->waiting() != 1) return false;
      }
      return true;
    }));
    rt.shutdown();
  }
  EXPECT_EQ(stepped.load(), 0) << "a task woken at shutdown went on after its lock";
  for (auto& mutex : mutexes) EXPECT_TRUE(mutex->try_lock().held());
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
