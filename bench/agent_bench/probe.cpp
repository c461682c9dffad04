#include "agent_bench/probe.h"

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

#include "runtime/byte_buffer.h"

namespace korvane::bench {

std::uint64_t Progress::count(std::string_view method) const {
  auto it = per_method.find(std::string(method));
  return it == per_method.end() ? 0 : it->second;
}

std::string encode_progress(const Progress& p) {
  std::string text = fmt::format("{} {} {} {} {} {}\n", p.changes, p.queries, p.first_ns, p.done_ns,
                                 p.cpu_first, p.cpu_done);
  for (const auto& [method, count] : p.per_method) text += fmt::format("{} {}\n", method, count);
  return text;
}

Progress decode_progress(std::string_view text) {
  std::istringstream in{std::string(text)};
  Progress p;
  if (!(in >> p.changes >> p.queries >> p.first_ns >> p.done_ns >> p.cpu_first >> p.cpu_done)) {
    throw std::runtime_error("malformed progress from the stand-in");
  }
  std::string method;
  std::uint64_t count = 0;
  while (in >> method >> count) p.per_method[method] = count;
  return p;
}

std::string encode_arm(std::uint64_t target) { return std::to_string(target); }

std::uint64_t decode_arm(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::uint64_t target = 0;
  if (!(in >> target)) throw std::runtime_error("malformed arm request");
  return target;
}

ProbeClient::ProbeClient(std::string_view endpoint) : channel_(connect_like_agent(endpoint)) {}

std::string ProbeClient::call(std::string_view method, const std::string& payload) {
  BlockingMethod blocking(std::string(method), channel_);
  grpc::ByteBuffer reply;
  const auto status = blocking.call(runtime::buffer_of(payload), reply);
  if (!status.ok()) {
    throw std::runtime_error(fmt::format("stand-in probe {} failed: {} {}", method,
                                         static_cast<int>(status.error_code()),
                                         status.error_message()));
  }
  return runtime::bytes_of(reply);
}

void ProbeClient::arm(std::uint64_t target) { call(probe_method::arm, encode_arm(target)); }

void ProbeClient::watch(pid_t pid) { call(probe_method::watch, std::to_string(pid)); }

Progress ProbeClient::progress() { return decode_progress(call(probe_method::progress, {})); }

void ProbeClient::serve_counters(const ::xray::app::stats::command::QueryStatsResponse& response) {
  call(probe_method::serve_counters, response.SerializeAsString());
}

std::size_t ProbeClient::dump(const std::filesystem::path& path) {
  return std::stoull(call(probe_method::dump, path.string()));
}

}  // namespace korvane::bench
