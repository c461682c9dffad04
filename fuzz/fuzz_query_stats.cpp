// Xray-core's answer to the traffic query as the agent reads it: decoded strictly, then summed
// per proxy instance and checked against a sum worked out counter by counter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode_checks.h"
#include "repository/instance_name.h"
#include "repository/stats.h"
#include "xray/app/stats/command.pb.h"

namespace {

using korvane::fuzz::expect;
namespace repository = korvane::repository;

// Every piece of `name` between the separators, left to right.
std::vector<std::string_view> pieces_of(std::string_view name) {
  constexpr std::string_view separator = ">>>";
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = name.find(separator);
    pieces.push_back(name.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    name.remove_prefix(at + separator.size());
  }
}

// The traffic the counters describe: only "outbound>>>{tag}>>>traffic>>>{uplink|downlink}" of a
// tag that reads as an instance counts, summed modulo 2^64.
repository::TrafficMap expected_traffic(
    const xray::app::stats::command::QueryStatsResponse& response) {
  repository::TrafficMap traffic;
  for (const auto& stat : response.stat()) {
    const auto pieces = pieces_of(stat.name());
    if (pieces.size() != 4 || pieces[0] != "outbound" || pieces[2] != "traffic") continue;
    const bool uplink = pieces[3] == "uplink";
    if (!uplink && pieces[3] != "downlink") continue;
    const auto ids = repository::parse_instance_tag(pieces[1]);
    if (!ids) continue;
    auto [entry, added] = traffic.try_emplace(ids->proxy_instance_id);
    if (added) {
      entry->second.proxy_instance_id = ids->proxy_instance_id;
      entry->second.user_id = ids->user_id;
    }
    std::int64_t& sum = uplink ? entry->second.uplink : entry->second.downlink;
    sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) +
                                    static_cast<std::uint64_t>(stat.value()));
  }
  return traffic;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  xray::app::stats::command::QueryStatsResponse response;
  if (!korvane::fuzz::decode_checked(bytes, response)) return 0;

  const repository::TrafficMap traffic = repository::parse_traffic(response);
  expect(traffic == expected_traffic(response), "the traffic is the sum of the counters");
  // The agent's own names always read back.
  for (const auto& [key, record] : traffic) {
    const std::string name = repository::instance_name(record.user_id, record.proxy_instance_id);
    const auto ids = repository::parse_instance_tag(name);
    expect(ids && ids->user_id == record.user_id && ids->proxy_instance_id == key,
           "an instance name reads back to its ids");
  }
  return 0;
}
