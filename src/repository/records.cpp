#include "repository/records.h"

#include <iterator>

#include "runtime/error.h"

namespace korvane::repository {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Written in place of every credential value, whatever it holds.
constexpr std::string_view mask = "***";

template <class Out>
Out write_upstream(Out out, std::string_view kind, const std::string& address, std::uint32_t port,
                   const std::optional<std::string>& username,
                   const std::optional<std::string>& password) {
  out = fmt::format_to(out, "{}({}, {}, ", kind, runtime::quoted(address), port);
  if (username) {
    out = fmt::format_to(out, "Some({})", runtime::quoted(*username));
  } else {
    out = fmt::format_to(out, "None");
  }
  if (password) {
    return fmt::format_to(out, ", Some({}))", mask);
  }
  return fmt::format_to(out, ", None)");
}

}  // namespace

std::string_view inbound_tag_for(const InboundUserCredential& credential) {
  return std::visit(Overloaded{
                        [](const credential::Vmess&) { return vmess_inbound_tag; },
                        [](const credential::Socks&) { return socks5_inbound_tag; },
                    },
                    credential);
}

}  // namespace korvane::repository

namespace repo = korvane::repository;

fmt::format_context::iterator fmt::formatter<repo::InboundUserCredential>::format(
    const repo::InboundUserCredential& credential, fmt::format_context& ctx) const {
  return std::visit(repo::Overloaded{
                        [&](const repo::credential::Vmess&) {
                          return fmt::format_to(ctx.out(), "Vmess({})", repo::mask);
                        },
                        [&](const repo::credential::Socks& socks) {
                          return fmt::format_to(ctx.out(), "Socks({}, {})",
                                                korvane::runtime::quoted(socks.username),
                                                repo::mask);
                        },
                    },
                    credential);
}

fmt::format_context::iterator fmt::formatter<repo::InboundUser>::format(
    const repo::InboundUser& user, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "InboundUser {{ credential: {}, level: {}, email: {} }}",
                        user.credential, user.level, korvane::runtime::quoted(user.email));
}

fmt::format_context::iterator fmt::formatter<repo::OutboundProtocol>::format(
    const repo::OutboundProtocol& protocol, fmt::format_context& ctx) const {
  return std::visit(
      repo::Overloaded{
          [&](const repo::outbound::Socks& socks) {
            return repo::write_upstream(ctx.out(), "Socks", socks.address, socks.port,
                                        socks.username, socks.password);
          },
          [&](const repo::outbound::Http& http) {
            return repo::write_upstream(ctx.out(), "Http", http.address, http.port, http.username,
                                        http.password);
          },
          [&](const repo::outbound::Direct&) { return fmt::format_to(ctx.out(), "Direct"); },
      },
      protocol);
}
