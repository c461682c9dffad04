// The event loop that takes its own gRPC completions: while a call of the loop is pending, the
// loop waits in gRPC's completion queue, and what else it waits for must still reach it: its
// timers, and handlers posted from other threads.
#include "runtime/event_loop.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rpc.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "support/fake_server.h"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using korvane::testing::FakeServer;

constexpr std::string_view stalled_method = "/test.Stall/Call";

// How long the stalled call is held at most: a wait that only ends with the call ends late.
constexpr auto stall_limit = 3s;

// A server whose one method holds every call until released, and a thread that releases the
// calls after stall_limit, so that a loop stuck behind its pending call fails its test instead
// of hanging.
class StalledCall : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_handler(std::string(stalled_method),
                        [](const auto&) { return korvane::testing::ReplyStall{}; });
    auto channel = connect_channel(server_.endpoint(), nullptr);
    ASSERT_TRUE(channel) << channel.error().message;
    channel_ = std::move(*channel);
    releaser_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, stall_limit, [this] { return done_; })) {
        lock.unlock();
        server_.release_stalled();
      }
    });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (releaser_.joinable()) releaser_.join();
  }

  // Runs `body` on a loop of its own while a call of the same loop stalls in the server; the
  // call is cancelled once `body` is done. The time `body` took.
  std::chrono::steady_clock::duration with_call_pending(
      std::function<asio::awaitable<void>()> body) {
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    block_on([](RpcChannel channel, FakeServer& server, std::function<asio::awaitable<void>()> body,
                std::chrono::steady_clock::time_point started,
                std::chrono::steady_clock::duration& took) -> asio::awaitable<void> {
      asio::cancellation_signal cancel_call;
      bool call_ended = false;
      asio::co_spawn(co_await asio::this_coro::executor,
                     async_unary_call(channel, std::string(stalled_method), "", {}),
                     asio::bind_cancellation_slot(cancel_call.slot(),
                                                  [&call_ended](auto...) { call_ended = true; }));
      EXPECT_TRUE(server.wait_for_calls(std::string(stalled_method), 1));
      co_await body();
      took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(server.stalled_count(), 1u) << "the call was not pending all along";
      EXPECT_FALSE(call_ended);
      cancel_call.emit(asio::cancellation_type::terminal);
      // The signal goes with this frame: the call must have ended first.
      while (!call_ended) co_await sleep_for(1ms);
    }(channel_, server_, std::move(body), started, took));
    return took;
  }

  FakeServer server_{{}};
  RpcChannel channel_;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread releaser_;
};

TEST_F(StalledCall, ATimerOfTheLoopIsDueOnTime) {
  const auto took = with_call_pending([]() -> asio::awaitable<void> { co_await sleep_for(20ms); });
  EXPECT_LT(took, stall_limit / 2);
}

TEST_F(StalledCall, AHandlerPostedFromAnotherThreadWakesTheLoop) {
  const auto took = with_call_pending([]() -> asio::awaitable<void> {
    Semaphore semaphore(1);
    // The one permit is given back by a thread of its own once the loop waits for it.
    std::thread giver([held = semaphore.try_acquire()]() mutable {
      std::this_thread::sleep_for(20ms);
      held.release();
    });
    auto permit = co_await semaphore.acquire();
    giver.join();
  });
  EXPECT_LT(took, stall_limit / 2);
}

// A coroutine on an io_context of its own, which no event loop runs: its calls complete through
// the loop the process keeps for them, several in turn, each one found by that loop at once.
TEST(EventLoop, CallsStartedWhereNoLoopRunsComplete) {
  FakeServer server({});
  server.set_handler("/test.Echo/Call", [](const korvane::testing::RecordedCall& call) {
    return korvane::testing::ReplyMessage{call.request};
  });
  auto channel = connect_channel(server.endpoint(), nullptr);
  ASSERT_TRUE(channel) << channel.error().message;
  asio::io_context context;
  std::vector<std::string> answers;
  bool ended = false;
  asio::co_spawn(
      context,
      [](RpcChannel channel, std::vector<std::string>& answers) -> asio::awaitable<void> {
        for (const char* request : {"a", "b", "c"}) {
          auto answer = co_await async_unary_call(channel, "/test.Echo/Call", request, {});
          answers.push_back(answer ? *answer : answer.error().message);
          // The process's loop waits in its io_context between the calls.
          co_await sleep_for(20ms);
        }
      }(*channel, answers),
      [&](std::exception_ptr) { ended = true; });
  context.run_for(10s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace korvane::runtime
