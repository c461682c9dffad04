#include "repository/stats.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "repository/instance_name.h"

namespace korvane::repository {
namespace {

constexpr std::string_view counter_separator = ">>>";

enum class Direction { uplink, downlink };

// The four pieces of a counter name split at every ">>>" (left to right, no overlap, empty pieces
// kept); nullopt for any other number of pieces.
std::optional<std::array<std::string_view, 4>> split_counter_name(std::string_view name) {
  std::array<std::string_view, 4> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = name.find(counter_separator, start);
    if (end == std::string_view::npos) return std::nullopt;
    pieces[i] = name.substr(start, end - start);
    start = end + counter_separator.size();
  }
  pieces[3] = name.substr(start);
  if (pieces[3].find(counter_separator) != std::string_view::npos) return std::nullopt;
  return pieces;
}

std::optional<Direction> parse_direction(std::string_view piece) {
  if (piece == "uplink") return Direction::uplink;
  if (piece == "downlink") return Direction::downlink;
  return std::nullopt;
}

void add_counter(TrafficMap& traffic, const ::xray::app::stats::command::Stat& stat) {
  const auto pieces = split_counter_name(stat.name());
  if (!pieces || (*pieces)[0] != "outbound" || (*pieces)[2] != "traffic") return;
  const auto ids = parse_instance_tag((*pieces)[1]);
  if (!ids) return;
  const auto direction = parse_direction((*pieces)[3]);
  if (!direction) return;
  auto& record = traffic
                     .try_emplace(ids->proxy_instance_id,
                                  TrafficCounters{.uplink = 0,
                                                  .downlink = 0,
                                                  .proxy_instance_id = ids->proxy_instance_id,
                                                  .user_id = ids->user_id})
                     .first->second;
  add_wrapping(*direction == Direction::uplink ? record.uplink : record.downlink, stat.value());
}

}  // namespace

// Done unsigned, where overflow is defined.
void add_wrapping(std::int64_t& sum, std::int64_t value) {
  sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) +
                                  static_cast<std::uint64_t>(value));
}

TrafficMap parse_traffic(const ::xray::app::stats::command::QueryStatsResponse& response) {
  TrafficMap traffic;
  for (const auto& stat : response.stat()) add_counter(traffic, stat);
  return traffic;
}

asio::awaitable<runtime::Result<TrafficMap>> StatsRepository::query_traffic() {
  ::xray::app::stats::command::QueryStatsRequest request;
  request.set_pattern(std::string(traffic_pattern));
  request.set_reset(true);
  auto response = co_await client_.query_stats(request);
  if (!response) co_return std::unexpected(runtime::handed_on(response.error()));
  co_return parse_traffic(*response);
}

}  // namespace korvane::repository
