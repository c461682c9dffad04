// The agent's entry: builds the run time, runs the main flow on this thread,
// shuts the run time down and exits with the main flow's status. No
// command-line options, no environment variables.
#include <fmt/format.h>

#include <csignal>
#include <exception>
#include <optional>

#include "agent/main_flow.h"
#include "runtime/report.h"
#include "runtime/runtime.h"

int main() {
  // A write to a closed connection must fail with an error, not end the
  // process. No other signal gets a handler: an interrupted agent leaves
  // Xray-core as it is.
  std::signal(SIGPIPE, SIG_IGN);
  korvane::runtime::stop_lock_order_tracking();

  std::optional<korvane::runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    korvane::runtime::report(fmt::format("Failed building the Runtime: {}", e.what()));
    return 1;
  }

  int status = 1;
  try {
    status = korvane::runtime::block_on(korvane::agent::main_flow(*runtime));
  } catch (const std::exception& e) {
    korvane::runtime::report(
        fmt::format("korvane-agent: stopped on an unexpected error: {}", e.what()));
  }
  runtime->shutdown();
  return status;
}
