/*
 * Builds the protobuf messages that the benchmarks decode or parse. The initial configuration and
 * the streamed update both take their instances from proxy_instance(), so an index gives the same
 * instance in either. Counter names are made from the same id functions, which ties each counter
 * to the instance of its index. counter_value() is shared by traffic_counters() and
 * expected_traffic(), so the expected numbers follow from the index without a search through the
 * shuffled response.
 */
#include "common/workload.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "repository/instance_name.h"

namespace korvane::bench {

std::uint64_t proxy_instance_id(std::size_t index) { return index + 1; }
std::uint64_t proxy_user_id(std::size_t index) { return 1000 + index * 7; }

inbound::ProxyInstanceConfiguration proxy_instance(std::size_t index) {
  inbound::ProxyInstanceConfiguration config;
  config.set_id(proxy_instance_id(index));
  config.set_user_id(proxy_user_id(index));
  config.set_speedlimit(1 << 20);
  if (index % 2 == 0) {
    // The index shows in the last twelve hexadecimal digits: index 2 ends in 1b2c3d4e0002.
    config.mutable_vmess_inbound()->set_uuid(
        fmt::format("0f6c1d4e-7a55-4cde-9d3a-{:012x}", index + 0x1b2c3d4e0000));
    auto& out = *config.mutable_socks5_outbound();
    out.set_host(fmt::format("upstream-{}.example.net", index));
    out.set_port(1080);
    out.set_username(fmt::format("user{}", index));
    out.set_password(fmt::format("password-{}", index));
    out.set_udp_enabled(true);
  } else {
    auto& in = *config.mutable_socks5_inbound();
    in.set_username(fmt::format("client{}", index));
    in.set_password(fmt::format("client-password-{}", index));
    auto& out = *config.mutable_http_outbound();
    out.set_host(fmt::format("198.51.100.{}", index % 250));
    out.set_port(3128);
  }
  return config;
}

inbound::GetInitialConfigurationResponse initial_configuration(std::size_t count) {
  inbound::GetInitialConfigurationResponse response;
  for (std::size_t i = 0; i < count; ++i) {
    *response.add_proxy_instance_configurations() = proxy_instance(i);
  }
  response.mutable_server_configuration()->add_socks5_ports(socks5_port);
  response.mutable_server_configuration()->add_vmess_ports(vmess_port);
  return response;
}

inbound::ProxyInstanceUpdateResponse instance_update(inbound::UpdateType type, std::size_t index) {
  inbound::ProxyInstanceUpdateResponse update;
  update.set_update_type(type);
  *update.mutable_proxy_instance_configuration() = proxy_instance(index);
  return update;
}

namespace {

// Four values per index keep the counters of a set apart: with value 17, index 2 and kind 1 give
// 17 + 8 + 1 = 26.
std::int64_t counter_value(const CounterSet& set, std::size_t index, int kind) {
  if (set.value == 0) return 0;
  return set.value + static_cast<std::int64_t>(index) * 4 + kind;
}

}  // namespace

stats::QueryStatsResponse traffic_counters(const CounterSet& set) {
  // The kind indexes the table of four names below, so a larger per_instance would read past its
  // end.
  if (set.per_instance < 1 || set.per_instance > 4) {
    throw std::invalid_argument("per_instance must be 1 to 4");
  }
  static constexpr const char* kinds[] = {
      "outbound>>>{}>>>traffic>>>uplink", "outbound>>>{}>>>traffic>>>downlink",
      "user>>>{}>>>traffic>>>uplink", "user>>>{}>>>traffic>>>downlink"};
  struct Entry {
    std::size_t index;
    int kind;
  };
  std::vector<Entry> entries;
  entries.reserve(set.instances * static_cast<std::size_t>(set.per_instance));
  for (std::size_t i = 0; i < set.instances; ++i) {
    for (int kind = 0; kind < set.per_instance; ++kind) entries.push_back({i, kind});
  }
  // The constant seed makes repeated calls with equal sets shuffle alike.
  std::mt19937_64 random(20240611);
  std::shuffle(entries.begin(), entries.end(), random);

  stats::QueryStatsResponse response;
  response.mutable_stat()->Reserve(static_cast<int>(entries.size()));
  for (const auto& [index, kind] : entries) {
    const auto name = repository::instance_name(proxy_user_id(index), proxy_instance_id(index));
    auto& stat = *response.add_stat();
    // The format string is picked by kind at run time, so it needs fmt::runtime to pass fmt's
    // compile-time check.
    stat.set_name(fmt::format(fmt::runtime(kinds[kind]), name));
    stat.set_value(counter_value(set, index, kind));
  }
  return response;
}

// Kinds 0 and 1 are the outbound's uplink and downlink. With per_instance 1 the set has no
// downlink counter, so 0 is expected there.
InstanceTraffic expected_traffic(const CounterSet& set, std::size_t index) {
  return {set.per_instance >= 1 ? counter_value(set, index, 0) : 0,
          set.per_instance >= 2 ? counter_value(set, index, 1) : 0};
}

}  // namespace korvane::bench
