// The traffic-report task: in cycles separated by a pause it reads and resets
// Xray-core's traffic counters and reports each proxy instance's traffic of the
// cycle to the control plane.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "control/inbound_client.h"
#include "repository/handle.h"
#include "repository/stats.h"

namespace korvane::agent {

inline constexpr std::chrono::seconds traffic_report_pause{5};

// Runs until a query, a signing or a report fails (then it reports the error on
// standard error and ends) or until the run time cancels it. `pause` is counted
// from the end of a cycle.
asio::awaitable<void> traffic_report_task(
    control::InboundNodeServiceClient client, std::string id, std::string secret,
    repository::Handle<repository::StatsRepository> stats,
    std::chrono::steady_clock::duration pause = traffic_report_pause);

}  // namespace korvane::agent
