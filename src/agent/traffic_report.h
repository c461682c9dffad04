// The traffic-report task: in cycles separated by a pause it reads and resets Xray-core's traffic
// counters and reports each proxy instance's traffic of the cycle to the control plane. Counts
// whose report failed are kept and sent with the next cycle, so no traffic is lost to a refused
// report.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "control/inbound_client.h"
#include "repository/handle.h"
#include "repository/stats.h"

namespace korvane::agent {

inline constexpr std::chrono::seconds traffic_report_pause{5};

// Adds the counts kept from failed reports to a fresh query's map: summed (wrapping) into the
// record of the same proxy instance id, or added as they are where the query has none. A fresh
// record keeps its user id.
void add_kept_traffic(repository::TrafficMap& traffic, const repository::TrafficMap& kept);

// Runs until the run time cancels it. A failed query skips that cycle's reports; a failed signing
// or report keeps the entry's counts for the next cycle. Each failed cycle gets one line on
// standard error. `pause` is counted from the end of a cycle.
asio::awaitable<void> traffic_report_task(
    control::InboundNodeServiceClient client, std::string id, std::string secret,
    repository::Handle<repository::StatsRepository> stats,
    std::chrono::steady_clock::duration pause = traffic_report_pause);

}  // namespace korvane::agent
