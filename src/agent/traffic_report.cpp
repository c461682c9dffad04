#include "agent/traffic_report.h"

#include <fmt/format.h>
#include <malloc.h>

#include "control/signing.h"
#include "runtime/report.h"
#include "runtime/runtime.h"

namespace korvane::agent {
namespace {

void report_failure(const std::string& what) {
  runtime::report(fmt::format("korvane-agent: {}", what));
}

// What the reports of one cycle left undelivered.
struct Undelivered {
  repository::TrafficMap kept;  // the entries whose signing or report failed
  std::size_t attempted = 0;    // reports the cycle tried to send
  std::uint64_t first_instance_id = 0;
  runtime::Status first_status;

  void keep(const repository::TrafficCounters& counters, runtime::Status status) {
    if (kept.empty()) {
      first_instance_id = counters.proxy_instance_id;
      first_status = std::move(status);
    }
    kept.emplace(counters.proxy_instance_id, counters);
  }
};

// One line per failed cycle, however many of its reports failed, so that a control plane that is
// down does not flood standard error.
void report_undelivered(const Undelivered& undelivered) {
  report_failure(fmt::format(
      "{} of {} traffic reports failed, their counts are kept for the next cycle; the first, of "
      "proxy instance {}: {}",
      undelivered.kept.size(), undelivered.attempted, undelivered.first_instance_id,
      runtime::status_text(undelivered.first_status)));
}

// The statistics lock is held across the query only, never while talking to the control plane.
asio::awaitable<runtime::Result<repository::TrafficMap>> query_traffic(
    repository::Handle<repository::StatsRepository>& stats) {
  auto guard = co_await stats->mutex.lock();
  co_return co_await stats->repository.query_traffic();
}

// Signs and sends the report of one entry; the status of the step that failed.
asio::awaitable<runtime::Result<void>> send_report(control::InboundNodeServiceClient& client,
                                                   const std::string& id, const std::string& secret,
                                                   const repository::TrafficCounters& counters) {
  control::proto::ProxyInstanceTrafficUpdateRequest report;
  report.set_proxy_instance_id(counters.proxy_instance_id);
  report.set_uplink(counters.uplink);
  report.set_downlink(counters.downlink);
  auto request = control::make_request(id, secret, std::move(report));
  if (!request) co_return runtime::propagate(request);
  auto sent = co_await client.proxy_instance_traffic_update(std::move(*request));
  if (!sent) co_return runtime::propagate(sent);
  co_return runtime::Result<void>{};
}

// Sends one report per instance with traffic, one at a time, going on after a failure.
asio::awaitable<Undelivered> send_reports(control::InboundNodeServiceClient& client,
                                          const std::string& id, const std::string& secret,
                                          const repository::TrafficMap& traffic) {
  Undelivered undelivered;
  for (const auto& [instance_id, counters] : traffic) {
    if (counters.uplink == 0 && counters.downlink == 0) continue;
    ++undelivered.attempted;
    auto sent = co_await send_report(client, id, secret, counters);
    if (!sent) undelivered.keep(counters, std::move(sent.error()));
  }
  co_return undelivered;
}

// One cycle: the query, the kept counts added to it, the reports; what is kept for the next cycle.
asio::awaitable<repository::TrafficMap> report_cycle(
    control::InboundNodeServiceClient& client, const std::string& id, const std::string& secret,
    repository::Handle<repository::StatsRepository>& stats, repository::TrafficMap kept) {
  auto traffic = co_await query_traffic(stats);
  // The answer, tens of thousands of counters on a busy node, leaves megabytes of small blocks
  // freed in the allocator; handed back now, they do not stay resident until the next cycle.
  malloc_trim(0);
  if (!traffic) {
    // Xray-core reset nothing: the next query reads this cycle's traffic too.
    report_failure(
        fmt::format("querying the traffic counters failed: {}", traffic.error().message));
    co_return std::move(kept);
  }
  add_kept_traffic(*traffic, kept);
  auto undelivered = co_await send_reports(client, id, secret, *traffic);
  if (!undelivered.kept.empty()) report_undelivered(undelivered);
  co_return std::move(undelivered.kept);
}

}  // namespace

void add_kept_traffic(repository::TrafficMap& traffic, const repository::TrafficMap& kept) {
  for (const auto& [instance_id, counters] : kept) {
    auto [record, fresh] = traffic.try_emplace(instance_id, counters);
    if (fresh) continue;
    repository::add_wrapping(record->second.uplink, counters.uplink);
    repository::add_wrapping(record->second.downlink, counters.downlink);
  }
}

asio::awaitable<void> traffic_report_task(control::InboundNodeServiceClient client, std::string id,
                                          std::string secret,
                                          repository::Handle<repository::StatsRepository> stats,
                                          std::chrono::steady_clock::duration pause) {
  // Bounded by the number of proxy instances: one entry per instance whose report failed.
  repository::TrafficMap kept;
  for (;;) {
    kept = co_await report_cycle(client, id, secret, stats, std::move(kept));
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace korvane::agent
