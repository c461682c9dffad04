// The configuration-update loop: one signed request, one stream of updates, and
// for each update one detached task that applies it, at most `spawn_limit` of
// them alive at once.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/repositories.h"
#include "control/inbound_client.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

namespace korvane::agent {

// Applies the control plane's updates until it ends the stream (success) or the
// stream fails (its status). Update tasks still running when it returns are not
// waited for.
asio::awaitable<std::expected<void, runtime::GrpcStatus>> run_update_loop(
    runtime::Runtime &runtime, const std::string &id, const std::string &secret,
    std::uint32_t spawn_limit, control::InboundNodeServiceClient &client,
    const Repositories &repositories);

// Applies one update. Every failure is written as one ERROR line and ends the
// task only.
asio::awaitable<void> configuration_update_task(
    std::optional<control::proto::ProxyInstanceConfiguration> configuration,
    repository::Handle<repository::InboundRepository> inbound,
    repository::Handle<repository::OutboundRepository> outbound,
    repository::Handle<repository::RouterRepository> router, runtime::Permit permit,
    std::int32_t update_type);

}  // namespace korvane::agent
