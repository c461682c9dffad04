// The agent's main flow: logging, configuration, start-up, the traffic task,
// the update loop and the release of everything it holds, one stage after the
// other.
#pragma once

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"

namespace korvane::agent {

// Runs the agent's whole life on the calling thread's event loop; returns the
// process exit status: 0 when the control plane ended the update stream, 1 when
// the agent stopped on a failure (reported on standard error).
asio::awaitable<int> main_flow(runtime::Runtime& runtime);

}  // namespace korvane::agent
