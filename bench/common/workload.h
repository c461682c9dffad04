// What the benchmarks feed the agent: proxy-instance configurations as the control plane sends
// them, and traffic counters as Xray-core answers a query. Everything is made from an index, so
// a run and its repetition, and a small and a large run, see the same instances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvane/service/proxy/inbound/inbound.pb.h"
#include "xray/app/stats/command.pb.h"

namespace korvane::bench {

namespace inbound = korvane::service::proxy::inbound;
namespace stats = ::xray::app::stats::command;

inline constexpr std::uint32_t socks5_port = 1080;
inline constexpr std::uint32_t vmess_port = 10086;

// Proxy instance `index` (from 0). Even ones take VMess users and go out through a SOCKS5
// upstream with credentials, odd ones take SOCKS5 users and go out through an HTTP upstream.
inbound::ProxyInstanceConfiguration proxy_instance(std::size_t index);
std::uint64_t proxy_instance_id(std::size_t index);
std::uint64_t proxy_user_id(std::size_t index);

// The initial configuration with instances 0 .. count-1 and both inbound ports.
inbound::GetInitialConfigurationResponse initial_configuration(std::size_t count);

// One streamed update of instance `index`.
inbound::ProxyInstanceUpdateResponse instance_update(inbound::UpdateType type, std::size_t index);

// A QueryStats answer for instances 0 .. instances-1, in a fixed shuffled order (Xray-core lists
// its counters in no particular order). Each instance contributes the first `per_instance` of:
// its outbound's uplink and downlink counters (the ones the agent reports) and its user's uplink
// and downlink counters (skipped by the agent). Values are `value` plus a per-counter offset, or
// all 0 when `value` is 0.
struct CounterSet {
  std::size_t instances = 0;
  int per_instance = 2;  // 1 to 4
  std::int64_t value = 0;
};
stats::QueryStatsResponse traffic_counters(const CounterSet& set);

// The uplink and downlink that the agent reports for instance `index` from traffic_counters().
struct InstanceTraffic {
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
};
InstanceTraffic expected_traffic(const CounterSet& set, std::size_t index);

}  // namespace korvane::bench
