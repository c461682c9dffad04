// The configuration-update loop: one signed request, one stream of updates, and
// for each update one detached task that applies it, at most `spawn_limit` of
// them alive at once.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/instance_order.h"
#include "agent/repositories.h"
#include "control/inbound_client.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

namespace korvane::agent {

// How long the end of the stream waits for update tasks still running before the main flow goes
// on with its releases; tasks that take longer (a stalled Xray-core) are not waited for.
inline constexpr std::chrono::seconds update_tasks_grace{3};

// Applies the control plane's updates until it ends the stream (success) or the
// stream fails (its status). Update tasks still running when it returns are not
// waited for.
asio::awaitable<runtime::Result<void>> run_update_loop(runtime::Runtime& runtime,
                                                       const std::string& id,
                                                       const std::string& secret,
                                                       std::uint32_t spawn_limit,
                                                       control::InboundNodeServiceClient& client,
                                                       const Repositories& repositories);

// Applies one update, after every earlier update of the same instance (`turn`) has been applied.
// Every failure is written as one ERROR line and ends the task only.
asio::awaitable<void> configuration_update_task(
    std::optional<control::proto::ProxyInstanceConfiguration> configuration,
    repository::Handle<repository::InboundRepository> inbound,
    repository::Handle<repository::OutboundRepository> outbound,
    repository::Handle<repository::RouterRepository> router, runtime::Permit permit, Turn turn,
    std::int32_t update_type);

}  // namespace korvane::agent
