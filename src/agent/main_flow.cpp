#include "agent/main_flow.h"

#include <cstdio>

#include "agent/config.h"
#include "agent/logging.h"
#include "agent/startup.h"
#include "agent/traffic_report.h"
#include "agent/update_loop.h"

namespace korvane::agent {
namespace {

constexpr int exit_failure = 1;

void report_stop(std::string_view step, std::string_view error) {
  std::fprintf(stderr, "korvane-agent: stopped while %.*s: %.*s\n", static_cast<int>(step.size()),
               step.data(), static_cast<int>(error.size()), error.data());
}

// Releases in the fixed order: the rest of the initial configuration, the
// control-plane client, the statistics handle (while still held), then router,
// outbound and inbound — a repository whose last handle goes here removes what
// it created before the next one is released — and the configuration last.
void release_holdings(Holdings &holdings) {
  holdings.initial.reset();
  holdings.control.reset();
  holdings.stats.reset();
  holdings.repositories.router.reset();
  holdings.repositories.outbound.reset();
  holdings.repositories.inbound.reset();
  holdings.config.reset();
}

}  // namespace

asio::awaitable<int> main_flow(runtime::Runtime &runtime) {
  if (auto logging = init_logging(); !logging) {
    report_stop("setting up logging", logging.error().message);
    co_return exit_failure;
  }

  Holdings holdings;
  auto config = co_await load_from_json("config.json", runtime.executor());
  if (!config) {
    report_stop("loading config.json", config.error().message);
    co_return exit_failure;
  }
  holdings.config = std::move(*config);
  const Config &cfg = *holdings.config;

  if (auto started = co_await start_up(cfg, holdings, runtime.gate()); !started) {
    report_stop(started.error().step, started.error().error);
    release_holdings(holdings);
    co_return exit_failure;
  }

  runtime.spawn(
      traffic_report_task(*holdings.control, cfg.id, cfg.secret, std::move(holdings.stats)));

  auto ended = co_await run_update_loop(runtime, cfg.id, cfg.secret, cfg.spawn_limit,
                                        *holdings.control, holdings.repositories);
  const bool failed = !ended.has_value();
  if (failed)
    report_stop("reading the configuration update stream", runtime::status_text(ended.error()));
  release_holdings(holdings);
  co_return failed ? exit_failure : 0;
}

}  // namespace korvane::agent
