// The instance name, the one key of a proxy instance throughout the agent: the user id and the
// proxy instance id in decimal, joined by "_", then "@" and the internal mail domain. It is at
// once the user's e-mail, the outbound tag and the routing rule's tag, and the traffic counters
// are mapped back to instances by reading it again.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::repository {

inline constexpr std::string_view internal_mail_domain = "korvane.internal";

// "42_7@korvane.internal" for user 42 and proxy instance 7.
std::string instance_name(std::uint64_t user_id, std::uint64_t proxy_instance_id);

struct InstanceIds {
  std::uint64_t user_id = 0;
  std::uint64_t proxy_instance_id = 0;

  auto operator<=>(const InstanceIds&) const = default;
};

// Reads the two ids back from an outbound tag: the part before the first "@" (the whole tag when
// there is none) must be exactly two unsigned 64-bit decimal numbers joined by one "_", each a
// non-empty run of digits with an optional single leading "+". Anything else is not an
// instance's tag.
std::optional<InstanceIds> parse_instance_tag(std::string_view tag);

}  // namespace korvane::repository
