#include "agent/traffic_report.h"

#include <fmt/format.h>

#include <cstdio>

#include "control/signing.h"
#include "runtime/runtime.h"

namespace korvane::agent {
namespace {

void report_end(const std::string &why) {
  std::fprintf(stderr, "korvane-agent: the traffic report task ended: %s\n", why.c_str());
}

// The statistics lock is held across the query only, never while talking to the
// control plane.
asio::awaitable<runtime::Result<repository::TrafficMap>> query_traffic(
    repository::Handle<repository::StatsRepository> &stats) {
  auto guard = co_await stats->mutex.lock();
  co_return co_await stats->repository.query_traffic();
}

// Sends one report per instance with traffic, one at a time; false after a
// failure (reported).
asio::awaitable<bool> send_reports(control::InboundNodeServiceClient &client, const std::string &id,
                                   const std::string &secret,
                                   const repository::TrafficMap &traffic) {
  for (const auto &[instance_id, counters] : traffic) {
    if (counters.uplink == 0 && counters.downlink == 0) continue;
    control::proto::ProxyInstanceTrafficUpdateRequest report;
    report.set_proxy_instance_id(instance_id);
    report.set_uplink(counters.uplink);
    report.set_downlink(counters.downlink);
    auto request = control::make_request(id, secret, std::move(report));
    if (!request) {
      report_end(fmt::format("signing a traffic report failed: {}",
                             runtime::status_text(request.error())));
      co_return false;
    }
    auto sent = co_await client.proxy_instance_traffic_update(std::move(*request));
    if (!sent) {
      report_end(fmt::format("sending the traffic report of proxy instance {} failed: {}",
                             instance_id, runtime::status_text(sent.error())));
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> traffic_report_task(control::InboundNodeServiceClient client, std::string id,
                                          std::string secret,
                                          repository::Handle<repository::StatsRepository> stats,
                                          std::chrono::steady_clock::duration pause) {
  for (;;) {
    auto traffic = co_await query_traffic(stats);
    if (!traffic) {
      report_end(fmt::format("querying the traffic counters failed: {}", traffic.error().message));
      co_return;
    }
    if (!co_await send_reports(client, id, secret, *traffic)) co_return;
    traffic->clear();
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace korvane::agent
