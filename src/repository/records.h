// The agent's own records of a proxy instance: the inbound user who logs in to one of the two
// inbounds, and the upstream proxy its outbound forwards to. Whole-record equality decides
// whether an update changes anything; the log form (the formatters below) masks every
// credential and is the only text form of these records.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::repository {

namespace credential {

struct Vmess {
  std::string id;  // the VMess user id, a UUID in text form exactly as received; a secret

  bool operator==(const Vmess&) const = default;
};

struct Socks {
  std::string username;
  std::string password;

  bool operator==(const Socks&) const = default;
};

}  // namespace credential

using InboundUserCredential = std::variant<credential::Vmess, credential::Socks>;

struct InboundUser {
  InboundUserCredential credential;
  std::uint32_t level = 0;
  std::string email;  // the instance name; the key of the user in its inbound

  bool operator==(const InboundUser&) const = default;
};

namespace outbound {

struct Socks {
  std::string address;  // IP address literal or host name, as received
  std::uint32_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const Socks&) const = default;
};

struct Http {
  std::string address;
  std::uint32_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const Http&) const = default;
};

struct Direct {
  bool operator==(const Direct&) const = default;
};

}  // namespace outbound

using OutboundProtocol = std::variant<outbound::Socks, outbound::Http, outbound::Direct>;

// The fixed tags of the agent's two inbounds.
inline constexpr std::string_view socks5_inbound_tag = "korvn_agent_inbound_socks5";
inline constexpr std::string_view vmess_inbound_tag = "korvn_agent_inbound_vmess";

// The inbound a user with this credential belongs to.
std::string_view inbound_tag_for(const InboundUserCredential& credential);

}  // namespace korvane::repository

namespace korvane::repository::detail {

// The records take no format options; anything but "{}" is refused.
struct PlainFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("log forms take no format options");
    return it;
  }
};

}  // namespace korvane::repository::detail

template <>
struct fmt::formatter<korvane::repository::InboundUserCredential>
    : korvane::repository::detail::PlainFormatter {
  fmt::format_context::iterator format(const korvane::repository::InboundUserCredential& credential,
                                       fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<korvane::repository::InboundUser>
    : korvane::repository::detail::PlainFormatter {
  fmt::format_context::iterator format(const korvane::repository::InboundUser& user,
                                       fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<korvane::repository::OutboundProtocol>
    : korvane::repository::detail::PlainFormatter {
  fmt::format_context::iterator format(const korvane::repository::OutboundProtocol& protocol,
                                       fmt::format_context& ctx) const;
};
