// Xray-core requests as the stand-in recorded them from the agent (the method path and the
// request message's bytes), kept in a file so that the floor replays exactly what the agent sent,
// in groups: the requests of one group go out one after the other, groups may go out at once.
// Also which of the agent's four Xray-core clients sends each method.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bench {

struct RecordedRequest {
  std::string method;
  std::string bytes;
};
using RequestGroup = std::vector<RecordedRequest>;

// The file: for each group its number of requests, then for each request the method's length,
// the method, the message's length and the message; every number 4 bytes, little-endian.
void write_groups(const std::filesystem::path& path, const std::vector<RequestGroup>& groups);
std::vector<RequestGroup> read_groups(const std::filesystem::path& path);

// One group per proxy instance (or inbound) that the requests name, in the order of each one's
// first request, each keeping the order of its requests: the steps of one update stay together.
std::vector<RequestGroup> group_by_subject(const RequestGroup& requests);

// The agent's Xray-core clients, each with a channel of its own; each belongs to one repository
// and sends only under that repository's lock.
enum class Client { inbound_handler = 0, outbound_handler = 1, routing = 2, stats = 3 };
inline constexpr std::size_t client_count = 4;

// The client that sends `method`; nullopt for a method the agent never calls.
std::optional<Client> client_of(std::string_view method);

// True for the calls that change Xray-core (all but QueryStats): what the benchmarks count.
bool is_change(std::string_view method);

}  // namespace korvane::bench
