// Clients of the three Xray-core services the agent calls: the handler service (inbounds,
// inbound users, outbounds), the routing service (rules) and the statistics service (counters).
// Each holds one channel of its own and is used by one caller at a time. A call takes copies of
// what it needs when it is made, so it may be awaited after its request and the client are gone.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/call_gate.h"
#include "runtime/error.h"
#include "runtime/rpc.h"
#include "xray/app/proxyman/command.pb.h"
#include "xray/app/router/command.pb.h"
#include "xray/app/stats/command.pb.h"

namespace korvane::xray {

namespace handler = ::xray::app::proxyman::command;
namespace routing = ::xray::app::router::command;
namespace stats = ::xray::app::stats::command;

inline constexpr std::string_view add_inbound_path =
    "/xray.app.proxyman.command.HandlerService/AddInbound";
inline constexpr std::string_view remove_inbound_path =
    "/xray.app.proxyman.command.HandlerService/RemoveInbound";
inline constexpr std::string_view alter_inbound_path =
    "/xray.app.proxyman.command.HandlerService/AlterInbound";
inline constexpr std::string_view add_outbound_path =
    "/xray.app.proxyman.command.HandlerService/AddOutbound";
inline constexpr std::string_view remove_outbound_path =
    "/xray.app.proxyman.command.HandlerService/RemoveOutbound";
inline constexpr std::string_view add_rule_path = "/xray.app.router.command.RoutingService/AddRule";
inline constexpr std::string_view remove_rule_path =
    "/xray.app.router.command.RoutingService/RemoveRule";
inline constexpr std::string_view query_stats_path =
    "/xray.app.stats.command.StatsService/QueryStats";

template <class T>
using Call = asio::awaitable<runtime::Result<T>>;

class HandlerServiceClient {
 public:
  // Connects at once to `endpoint`; `gate` (the run time's) closes the client's calls at shutdown.
  static asio::awaitable<runtime::Result<HandlerServiceClient>> connect(
      std::string endpoint, std::shared_ptr<runtime::CallGate> gate = nullptr);
  explicit HandlerServiceClient(runtime::RpcChannel channel) : channel_(std::move(channel)) {}

  Call<handler::AddInboundResponse> add_inbound(const handler::AddInboundRequest& request);
  Call<handler::RemoveInboundResponse> remove_inbound(const handler::RemoveInboundRequest& request);
  Call<handler::AlterInboundResponse> alter_inbound(const handler::AlterInboundRequest& request);
  Call<handler::AddOutboundResponse> add_outbound(const handler::AddOutboundRequest& request);
  Call<handler::RemoveOutboundResponse> remove_outbound(
      const handler::RemoveOutboundRequest& request);

 private:
  runtime::RpcChannel channel_;
};

class RoutingServiceClient {
 public:
  static asio::awaitable<runtime::Result<RoutingServiceClient>> connect(
      std::string endpoint, std::shared_ptr<runtime::CallGate> gate = nullptr);
  explicit RoutingServiceClient(runtime::RpcChannel channel) : channel_(std::move(channel)) {}

  Call<routing::AddRuleResponse> add_rule(const routing::AddRuleRequest& request);
  Call<routing::RemoveRuleResponse> remove_rule(const routing::RemoveRuleRequest& request);

 private:
  runtime::RpcChannel channel_;
};

class StatsServiceClient {
 public:
  static asio::awaitable<runtime::Result<StatsServiceClient>> connect(
      std::string endpoint, std::shared_ptr<runtime::CallGate> gate = nullptr);
  explicit StatsServiceClient(runtime::RpcChannel channel) : channel_(std::move(channel)) {}

  Call<stats::QueryStatsResponse> query_stats(const stats::QueryStatsRequest& request);

 private:
  runtime::RpcChannel channel_;
};

}  // namespace korvane::xray
