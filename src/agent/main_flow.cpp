#include "agent/main_flow.h"

#include <fmt/format.h>

#include "agent/config.h"
#include "agent/logging.h"
#include "agent/startup.h"
#include "agent/traffic_report.h"
#include "agent/update_loop.h"
#include "runtime/report.h"

namespace korvane::agent {
namespace {

constexpr int exit_failure = 1;

// `failure` names the step that failed, then the error: "<step>: <error>".
void report_stop(const runtime::Status& failure) {
  runtime::report(fmt::format("korvane-agent: stopped while {}", failure.message));
}

// Releases in the fixed order: the rest of the initial configuration, the
// control-plane client, the statistics handle (while still held), then router,
// outbound and inbound — a repository whose last handle goes here removes what
// it created before the next one is released — and the configuration last.
void release_holdings(Holdings& holdings) {
  holdings.initial.reset();
  holdings.control.reset();
  holdings.stats.reset();
  holdings.repositories.router.reset();
  holdings.repositories.outbound.reset();
  holdings.repositories.inbound.reset();
  holdings.config.reset();
}

}  // namespace

asio::awaitable<int> main_flow(runtime::Runtime& runtime) {
  if (auto logging = init_logging(); !logging) {
    report_stop(runtime::with_context("setting up logging", std::move(logging.error())));
    co_return exit_failure;
  }

  Holdings holdings;
  auto config = co_await load_from_json("config.json", runtime.executor());
  if (!config) {
    report_stop(runtime::with_context("loading config.json", std::move(config.error())));
    co_return exit_failure;
  }
  holdings.config = std::move(*config);
  const Config& cfg = *holdings.config;

  if (auto started = co_await start_up(cfg, holdings, runtime.gate()); !started) {
    report_stop(started.error());
    release_holdings(holdings);
    co_return exit_failure;
  }

  runtime.spawn(
      traffic_report_task(*holdings.control, cfg.id, cfg.secret, std::move(holdings.stats)));

  auto ended = co_await run_update_loop(runtime, cfg.id, cfg.secret, cfg.spawn_limit,
                                        *holdings.control, holdings.repositories);
  const bool failed = !ended.has_value();
  if (failed) {
    report_stop(runtime::with_context("reading the configuration update stream",
                                      runtime::handed_on(ended.error())));
  }
  release_holdings(holdings);
  co_return failed ? exit_failure : 0;
}

}  // namespace korvane::agent
