// The process-wide logging facade: one spdlog logger per target (the emitting module's path),
// all writing to the sinks installed by the agent's logging set-up. Before that, records go
// nowhere.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace korvane::runtime::log {

inline constexpr std::string_view agent_target = "korvane_agent";
inline constexpr std::string_view inbound_target = "korvane_agent::repository::inbound";
inline constexpr std::string_view outbound_target = "korvane_agent::repository::outbound";
inline constexpr std::string_view router_target = "korvane_agent::repository::router";

// The logger of `target`, made on first use with the installed sink and the DEBUG threshold.
spdlog::logger& target(std::string_view name);

// Installs `sink` as the only output of every logger, present and future. Fails (returns false)
// when a sink is installed already.
bool install_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Removes the installed sink, so that a test can install another one.
void reset_sink_for_tests();

}  // namespace korvane::runtime::log
