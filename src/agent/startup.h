// Start-up and initial synchronisation: the clients and their repositories, the
// control-plane client, the initial configuration, the two inbounds and every
// proxy instance of it.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "agent/config.h"
#include "agent/repositories.h"
#include "control/inbound_client.h"
#include "repository/stats.h"
#include "runtime/call_gate.h"

namespace korvane::agent {

// What the main flow holds, in the order it acquires it; it releases it in
// reverse (see `release_holdings`).
struct Holdings {
  std::optional<Config> config;
  Repositories repositories;
  repository::Handle<repository::StatsRepository> stats;
  std::optional<control::InboundNodeServiceClient> control;
  std::optional<control::proto::GetInitialConfigurationResponse> initial;
};

// Connects to both peers, fetches the initial configuration and sets it up in
// Xray-core, filling `holdings` as it goes, so that a failure leaves there
// exactly what must be released. A failure stops the agent; its message names
// the step that failed, then the error's text: "<step>: <error>".
asio::awaitable<runtime::Result<void>> start_up(const Config& config, Holdings& holdings,
                                                std::shared_ptr<runtime::CallGate> gate);

}  // namespace korvane::agent
