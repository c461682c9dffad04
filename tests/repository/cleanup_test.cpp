// What a repository removes from Xray-core when its last handle goes: one request per record,
// one ERROR line per failed request, never stopping early, on whichever thread releases it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "repository/fixture.h"
#include "repository/handle.h"
#include "repository/inbound.h"
#include "repository/instance_name.h"
#include "repository/outbound.h"
#include "repository/router.h"
#include "repository/stats.h"
#include "support/fake_server.h"

namespace korvane::repository {
namespace {

using namespace test;
using korvane::testing::FakeServer;
using korvane::testing::RecordedCall;
using korvane::testing::Reply;

const std::string socks5_tag(socks5_inbound_tag);
const std::string vmess_tag(vmess_inbound_tag);

std::multiset<std::string> removed_tags(const FakeXray& xray, std::string_view method) {
  std::multiset<std::string> tags;
  for (const auto& call : xray.calls(method)) {
    ::xray::app::router::command::RemoveRuleRequest request;  // all three share one shape
    EXPECT_TRUE(request.ParseFromString(call.request));
    tags.insert(request.rule_tag());
  }
  return tags;
}

void add_inbounds(InboundRepository& repository) {
  ASSERT_TRUE(run(repository.create_inbound(socks5_tag, 1080, InboundProtocol::Socks, false)));
  ASSERT_TRUE(run(repository.create_inbound(vmess_tag, 10086, InboundProtocol::Vmess, false)));
  ASSERT_TRUE(run(repository.add_inbound_user(
      socks5_tag, {credential::Socks{"alice", "pw"}, 0, instance_name(1, 1)})));
  ASSERT_TRUE(run(repository.add_inbound_user(
      socks5_tag, {credential::Socks{"bob", "pw"}, 0, instance_name(1, 2)})));
  ASSERT_TRUE(run(repository.add_inbound_user(
      vmess_tag,
      {credential::Vmess{"0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60"}, 0, instance_name(1, 3)})));
}

void add_outbounds(OutboundRepository& repository) {
  ASSERT_TRUE(run(repository.create_outbound(instance_name(1, 1), outbound::Direct{})));
  ASSERT_TRUE(run(repository.create_outbound(
      instance_name(1, 2), outbound::Socks{"192.0.2.10", 1080, std::nullopt, std::nullopt})));
}

void add_rules(RouterRepository& repository) {
  for (const auto& name : {instance_name(1, 1), instance_name(1, 2)}) {
    ASSERT_TRUE(run(repository.set_outbound_for_user(name, name, name)));
  }
}

std::vector<std::string> texts_of(const std::vector<LogLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(line.target + ": " + line.text);
  return texts;
}

TEST(RemovalOnDrop, NothingRecordedSendsNothing) {
  LogCapture log;
  FakeXray xray;
  {
    InboundRepository inbounds(connect<xray::HandlerServiceClient>(xray.endpoint()));
    OutboundRepository outbounds(connect<xray::HandlerServiceClient>(xray.endpoint()));
    RouterRepository routers(connect<xray::RoutingServiceClient>(xray.endpoint()));
    StatsRepository stats(connect<xray::StatsServiceClient>(xray.endpoint()));
  }
  EXPECT_TRUE(xray.calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(RemovalOnDrop, EachInboundGetsOneRemovalItsUsersNone) {
  LogCapture log;
  FakeXray xray;
  auto repository =
      std::make_unique<InboundRepository>(connect<xray::HandlerServiceClient>(xray.endpoint()));
  add_inbounds(*repository);
  xray.clear_calls();
  repository.reset();
  EXPECT_EQ(methods_sent(xray), (std::vector<std::string>{std::string(method::remove_inbound),
                                                          std::string(method::remove_inbound)}));
  EXPECT_EQ(removed_tags(xray, method::remove_inbound),
            (std::multiset<std::string>{socks5_tag, vmess_tag}));
  EXPECT_TRUE(xray.inbound_tags().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(RemovalOnDrop, WhatAnOperationRemovedIsNotSentAgain) {
  FakeXray xray;
  auto repository =
      std::make_unique<OutboundRepository>(connect<xray::HandlerServiceClient>(xray.endpoint()));
  add_outbounds(*repository);
  ASSERT_TRUE(run(repository->delete_outbound(instance_name(1, 1))));
  xray.clear_calls();
  repository.reset();
  EXPECT_EQ(removed_tags(xray, method::remove_outbound),
            std::multiset<std::string>{instance_name(1, 2)});
  EXPECT_EQ(xray.calls().size(), 1u);
  EXPECT_TRUE(xray.outbound_tags().empty());
}

// Refusing the second removal sent, whichever rule that is.
TEST(RemovalOnDrop, ARefusalIsLoggedAndTheNextRecordStillSent) {
  LogCapture log;
  FakeServer server({});
  std::atomic<int> removals = 0;
  server.set_handler(std::string(method::add_rule),
                     [](const RecordedCall&) -> Reply { return korvane::testing::ReplyMessage{}; });
  server.set_handler(std::string(method::remove_rule), [&removals](const RecordedCall&) -> Reply {
    if (++removals == 2) {
      return korvane::testing::ReplyStatus{grpc::StatusCode::UNKNOWN, "refused"};
    }
    return korvane::testing::ReplyMessage{};
  });
  auto repository =
      std::make_unique<RouterRepository>(connect<xray::RoutingServiceClient>(server.endpoint()));
  const std::vector<std::string> names = {instance_name(1, 1), instance_name(1, 2),
                                          instance_name(1, 3)};
  for (const auto& name : names) {
    ASSERT_TRUE(run(repository->set_outbound_for_user(name, name, name)));
  }
  repository.reset();

  std::multiset<std::string> tags;
  for (const auto& call : server.calls(std::string(method::remove_rule))) {
    ::xray::app::router::command::RemoveRuleRequest request;
    ASSERT_TRUE(request.ParseFromString(call.request));
    tags.insert(request.rule_tag());
  }
  EXPECT_EQ(tags, std::multiset<std::string>(names.begin(), names.end()));
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{std::string(runtime::log::router_target), spdlog::level::err,
                                   "Failed to remove router during cleanup: " +
                                       status_error_text(StatusCode::unknown, "refused")}}));
}

TEST(RemovalOnDrop, XrayUnreachableGivesOneLinePerRecordInReleaseOrder) {
  LogCapture log;
  FakeXray xray;
  auto inbounds =
      std::make_unique<InboundRepository>(connect<xray::HandlerServiceClient>(xray.endpoint()));
  auto outbounds =
      std::make_unique<OutboundRepository>(connect<xray::HandlerServiceClient>(xray.endpoint()));
  auto routers =
      std::make_unique<RouterRepository>(connect<xray::RoutingServiceClient>(xray.endpoint()));
  add_inbounds(*inbounds);
  add_outbounds(*outbounds);
  add_rules(*routers);
  xray.drop_connections();
  xray.clear_calls();

  // The main flow's order: rules, outbounds, inbounds.
  routers.reset();
  outbounds.reset();
  inbounds.reset();

  const auto lines = log.lines();
  const std::pair<std::string_view, std::string_view> expected[] = {
      {runtime::log::router_target, "Failed to remove router during cleanup: status: "},
      {runtime::log::router_target, "Failed to remove router during cleanup: status: "},
      {runtime::log::outbound_target, "Failed to remove outbound during cleanup: status: "},
      {runtime::log::outbound_target, "Failed to remove outbound during cleanup: status: "},
      {runtime::log::inbound_target, "Failed to remove inbound during cleanup: status: "},
      {runtime::log::inbound_target, "Failed to remove inbound during cleanup: status: "},
  };
  ASSERT_EQ(lines.size(), std::size(expected)) << ::testing::PrintToString(texts_of(lines));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].target, expected[i].first);
    EXPECT_EQ(lines[i].level, spdlog::level::err);
    EXPECT_TRUE(lines[i].text.starts_with(expected[i].second)) << lines[i].text;
  }
  EXPECT_TRUE(xray.calls().empty());
}

TEST(RemovalOnDrop, AClosedGateFailsEachRemovalAtOnce) {
  LogCapture log;
  FakeXray xray;
  auto gate = std::make_shared<runtime::CallGate>();
  auto inbounds = std::make_unique<InboundRepository>(
      connect<xray::HandlerServiceClient>(xray.endpoint(), gate));
  auto outbounds = std::make_unique<OutboundRepository>(
      connect<xray::HandlerServiceClient>(xray.endpoint(), gate));
  auto routers = std::make_unique<RouterRepository>(
      connect<xray::RoutingServiceClient>(xray.endpoint(), gate));
  add_inbounds(*inbounds);
  add_outbounds(*outbounds);
  add_rules(*routers);
  xray.clear_calls();
  gate->close();

  routers.reset();
  outbounds.reset();
  inbounds.reset();

  const auto closed =
      status_error_text(StatusCode::unknown, "Service was not ready: channel is closed");
  const std::string router_target(runtime::log::router_target);
  const std::string outbound_target(runtime::log::outbound_target);
  const std::string inbound_target(runtime::log::inbound_target);
  const auto err = spdlog::level::err;
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{
                {router_target, err, "Failed to remove router during cleanup: " + closed},
                {router_target, err, "Failed to remove router during cleanup: " + closed},
                {outbound_target, err, "Failed to remove outbound during cleanup: " + closed},
                {outbound_target, err, "Failed to remove outbound during cleanup: " + closed},
                {inbound_target, err, "Failed to remove inbound during cleanup: " + closed},
                {inbound_target, err, "Failed to remove inbound during cleanup: " + closed},
            }));
  EXPECT_TRUE(xray.calls().empty());
  // Nothing reached Xray-core, so its objects stay.
  EXPECT_EQ(xray.inbound_tags().size(), 2u);
  EXPECT_EQ(xray.outbound_tags().size(), 2u);
  EXPECT_EQ(xray.rule_tags().size(), 2u);
}

asio::awaitable<runtime::Result<void>> add_rule_locked(Handle<RouterRepository> handle,
                                                       std::string name) {
  auto guard = co_await handle->mutex.lock();
  co_return co_await handle->repository.set_outbound_for_user(name, name, name);
}

// Holds the last handle, lets it go on its worker thread, then reports that thread.
asio::awaitable<void> release_on_worker(Handle<RouterRepository> handle,
                                        std::promise<std::thread::id>* released) {
  co_await runtime::sleep_for(std::chrono::milliseconds(1));
  handle.reset();
  released->set_value(std::this_thread::get_id());
}

asio::awaitable<void> signal(std::promise<void>* ran) {
  ran->set_value();
  co_return;
}

TEST(RemovalOnDrop, TheLastHandleGoesOnAWorkerWhileOtherTasksRun) {
  FakeXray xray;
  runtime::Runtime runtime(2);
  auto handle = make_handle<RouterRepository>(
      connect<xray::RoutingServiceClient>(xray.endpoint(), runtime.gate()));
  ASSERT_TRUE(run(add_rule_locked(handle, instance_name(1, 1))));
  ASSERT_TRUE(run(add_rule_locked(handle, instance_name(1, 2))));
  xray.inject(method::remove_rule, korvane::testing::StallCall{}, {.times = 1});

  std::promise<std::thread::id> released;
  auto released_on = released.get_future();
  runtime.spawn(release_on_worker(std::move(handle), &released));
  ASSERT_TRUE(xray.wait_for_calls(method::remove_rule, 1));

  // The releasing worker is blocked in the cleanup; another task still runs.
  std::promise<void> ran;
  auto other = ran.get_future();
  runtime.spawn(signal(&ran));
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(released_on.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  EXPECT_EQ(xray.release_stalled(), 1u);
  ASSERT_EQ(released_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(released_on.get(), std::this_thread::get_id());
  EXPECT_EQ(xray.calls(method::remove_rule).size(), 2u);
  EXPECT_TRUE(xray.rule_tags().empty());
  runtime.shutdown();
}

asio::awaitable<void> release(std::unique_ptr<OutboundRepository> repository) {
  repository.reset();
  co_return;
}

// The main flow's releases happen inside its own blocking run on the main thread.
TEST(RemovalOnDrop, TheLastHandleGoesInsideABlockingRun) {
  FakeXray xray;
  auto repository =
      std::make_unique<OutboundRepository>(connect<xray::HandlerServiceClient>(xray.endpoint()));
  add_outbounds(*repository);
  run(release(std::move(repository)));
  EXPECT_EQ(xray.calls(method::remove_outbound).size(), 2u);
  EXPECT_TRUE(xray.outbound_tags().empty());
}

}  // namespace
}  // namespace korvane::repository
