// The agent's access to Xray-core's statistics: one query that reads and resets the traffic
// counters and sums those of the proxy instances' outbounds per proxy instance. It creates nothing
// in Xray-core, so it has nothing to remove when it goes.
//
// Not thread-safe: the caller holds the repository's mutex (see handle.h) for the whole query.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime/error.h"
#include "xray/app/stats/command.pb.h"
#include "xray/service_clients.h"

namespace korvane::repository {

// The traffic of one proxy instance since the previous query.
struct TrafficCounters {
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
  std::uint64_t proxy_instance_id = 0;
  std::uint64_t user_id = 0;

  bool operator==(const TrafficCounters&) const = default;
};

// By proxy instance id.
using TrafficMap = std::unordered_map<std::uint64_t, TrafficCounters>;

// sum += value with two's-complement wrap-around, as every traffic sum is added.
void add_wrapping(std::int64_t& sum, std::int64_t value);

// The query pattern: every traffic counter, whatever it counts.
inline constexpr std::string_view traffic_pattern = ">>>traffic>>>";

// Sums the counters named "outbound>>>{instance name}>>>traffic>>>{uplink|downlink}" per proxy
// instance; every other counter is skipped. A record keeps the user id of its first counter. Sums
// wrap around in two's complement.
TrafficMap parse_traffic(const ::xray::app::stats::command::QueryStatsResponse& response);

class StatsRepository {
 public:
  explicit StatsRepository(xray::StatsServiceClient client) : client_(std::move(client)) {}

  // One QueryStats with reset, then the parse; the error is the call's status.
  asio::awaitable<runtime::Result<TrafficMap>> query_traffic();

 private:
  xray::StatsServiceClient client_;
};

}  // namespace korvane::repository
