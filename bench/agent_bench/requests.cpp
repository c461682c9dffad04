#include "agent_bench/requests.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>

#include "support/xray_call_text.h"
#include "xray/service_clients.h"

namespace korvane::bench {
namespace {

void put_number(std::ofstream& out, std::size_t value) {
  const auto n = static_cast<std::uint32_t>(value);
  const char bytes[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                         static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  out.write(bytes, 4);
}

void put_text(std::ofstream& out, const std::string& text) {
  put_number(out, text.size());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool get_number(std::ifstream& in, std::uint32_t& n) {
  unsigned char bytes[4];
  if (!in.read(reinterpret_cast<char*>(bytes), 4)) return false;
  n = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return true;
}

bool get_text(std::ifstream& in, std::string& text) {
  std::uint32_t n = 0;
  if (!get_number(in, n)) return false;
  text.resize(n);
  return static_cast<bool>(in.read(text.data(), n));
}

// The proxy instance or inbound a request is about: the last word of its one-line text, which is
// the inbound tag, or the instance name that is at once e-mail, outbound tag and rule tag.
std::string subject_of(const RecordedRequest& request) {
  testing::RecordedCall call;
  call.method = request.method;
  call.request = request.bytes;
  const auto text = testing::describe_xray_call(call);
  return text.substr(text.rfind(' ') + 1);
}

}  // namespace

void write_groups(const std::filesystem::path& path, const std::vector<RequestGroup>& groups) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& group : groups) {
    put_number(out, group.size());
    for (const auto& request : group) {
      put_text(out, request.method);
      put_text(out, request.bytes);
    }
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<RequestGroup> read_groups(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<RequestGroup> groups;
  std::uint32_t size = 0;
  while (get_number(in, size)) {
    auto& group = groups.emplace_back(size);
    for (auto& request : group) {
      if (!get_text(in, request.method) || !get_text(in, request.bytes)) {
        throw std::runtime_error("truncated " + path.string());
      }
    }
  }
  return groups;
}

std::vector<RequestGroup> group_by_subject(const RequestGroup& requests) {
  std::vector<RequestGroup> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& request : requests) {
    const auto [it, added] = index.try_emplace(subject_of(request), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(request);
  }
  return groups;
}

std::optional<Client> client_of(std::string_view method) {
  if (method == xray::add_inbound_path || method == xray::remove_inbound_path ||
      method == xray::alter_inbound_path) {
    return Client::inbound_handler;
  }
  if (method == xray::add_outbound_path || method == xray::remove_outbound_path) {
    return Client::outbound_handler;
  }
  if (method == xray::add_rule_path || method == xray::remove_rule_path) return Client::routing;
  if (method == xray::query_stats_path) return Client::stats;
  return std::nullopt;
}

bool is_change(std::string_view method) {
  const auto client = client_of(method);
  return client && *client != Client::stats;
}

}  // namespace korvane::bench
