#include "control/conversion.h"

#include <optional>
#include <utility>

#include "repository/instance_name.h"

namespace korvane::control {

namespace inbound = korvane::service::proxy::inbound;

namespace {

// The configuration is consumed, so its texts are moved out rather than copied.
std::string take(std::string* text) { return std::move(*text); }

std::optional<repository::InboundUserCredential> make_credential(
    inbound::ProxyInstanceConfiguration& config) {
  switch (config.inbound_config_case()) {
    case inbound::ProxyInstanceConfiguration::kVmessInbound:
      return repository::credential::Vmess{take(config.mutable_vmess_inbound()->mutable_uuid())};
    case inbound::ProxyInstanceConfiguration::kSocks5Inbound: {
      auto& socks = *config.mutable_socks5_inbound();
      return repository::credential::Socks{take(socks.mutable_username()),
                                           take(socks.mutable_password())};
    }
    case inbound::ProxyInstanceConfiguration::INBOUND_CONFIG_NOT_SET:
      break;
  }
  return std::nullopt;
}

template <class Upstream, class Configuration>
Upstream make_upstream(Configuration& config) {
  // Presence is read first: the mutable accessors mark a field present.
  const bool has_username = config.has_username();
  const bool has_password = config.has_password();
  Upstream upstream{take(config.mutable_host()), config.port(), std::nullopt, std::nullopt};
  if (has_username) upstream.username = take(config.mutable_username());
  if (has_password) upstream.password = take(config.mutable_password());
  return upstream;
}

std::optional<repository::OutboundProtocol> make_outbound(
    inbound::ProxyInstanceConfiguration& config) {
  switch (config.outbound_config_case()) {
    case inbound::ProxyInstanceConfiguration::kSocks5Outbound:
      return make_upstream<repository::outbound::Socks>(*config.mutable_socks5_outbound());
    case inbound::ProxyInstanceConfiguration::kHttpOutbound:
      return make_upstream<repository::outbound::Http>(*config.mutable_http_outbound());
    case inbound::ProxyInstanceConfiguration::OUTBOUND_CONFIG_NOT_SET:
      break;
  }
  return std::nullopt;
}

runtime::Status invalid_argument(const char* message) {
  return {runtime::StatusCode::invalid_argument, message};
}

}  // namespace

runtime::Result<ProxyInstance> try_into(inbound::ProxyInstanceConfiguration&& config) {
  std::string name = repository::instance_name(config.user_id(), config.id());
  auto credential = make_credential(config);
  if (!credential) return std::unexpected(invalid_argument("inbound configuration is required"));
  auto outbound = make_outbound(config);
  if (!outbound) return std::unexpected(invalid_argument("outbound configuration is required"));
  // Whatever is left of the configuration (udp_enabled, speedlimit) is not carried over.
  config.Clear();
  repository::InboundUser user{std::move(*credential), 0, name};
  return ProxyInstance{std::move(name), std::move(user), std::move(*outbound)};
}

}  // namespace korvane::control
