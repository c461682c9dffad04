// The set-up of one proxy instance in Xray-core, shared by the start-up (every instance of the
// initial configuration) and the update tasks (a CREATE update): the same log lines and the same
// three steps, with the failure handling left to the caller.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>

#include "agent/repositories.h"
#include "control/conversion.h"
#include "runtime/error.h"

namespace korvane::agent {

// The three INFO lines that show an instance as received: its name, its inbound user and its
// outbound, in the records' log form.
void log_instance_received(const control::ProxyInstance& instance);

enum class SetUpStep { add_inbound_user, create_outbound, add_routing_rule };

// Runs `on_failure(step, error)` while the lock of the failing step's repository is still held.
using SetUpFailure = std::function<void(SetUpStep, const runtime::Status&)>;

// Adds the instance's inbound user, creates its outbound, then adds its routing rule, each step
// under its own repository's lock, and stops at the first failure (what the earlier steps made
// stays). The user and the outbound are moved out of `instance`.
asio::awaitable<runtime::Result<void>> set_up_instance(Repositories& repos,
                                                       control::ProxyInstance& instance,
                                                       SetUpFailure on_failure);

}  // namespace korvane::agent
