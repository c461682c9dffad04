// The control plane's messages as the agent reads them: the same bytes decoded strictly as each of
// the three messages it receives, then every decoded proxy instance converted and written in its
// log form.
#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "control/conversion.h"
#include "decode_checks.h"
#include "korvane/service/proxy/inbound/inbound.pb.h"
#include "repository/instance_name.h"
#include "repository/records.h"

namespace {

namespace inbound = korvane::service::proxy::inbound;
namespace repository = korvane::repository;
using korvane::fuzz::expect;
using korvane::fuzz::valid_utf8;

// Serves both outbound kinds, whose configurations share these accessor names. Credentials are
// copied only when present, so an absent username stays nullopt and differs from one that was sent
// empty.
template <class Upstream, class Configuration>
Upstream upstream_of(const Configuration& config) {
  Upstream upstream{config.host(), config.port(), std::nullopt, std::nullopt};
  if (config.has_username()) upstream.username = config.username();
  if (config.has_password()) upstream.password = config.password();
  return upstream;
}

// What the conversion of `config` must give, read off the configuration field by field.
std::optional<korvane::control::ProxyInstance> expected_instance(
    const inbound::ProxyInstanceConfiguration& config) {
  using Config = inbound::ProxyInstanceConfiguration;
  // Either part missing means no instance; check_conversion() works out separately which refusal
  // is due.
  if (config.inbound_config_case() == Config::INBOUND_CONFIG_NOT_SET ||
      config.outbound_config_case() == Config::OUTBOUND_CONFIG_NOT_SET) {
    return std::nullopt;
  }
  korvane::control::ProxyInstance instance;
  instance.name = repository::instance_name(config.user_id(), config.id());
  if (config.has_vmess_inbound()) {
    instance.user.credential = repository::credential::Vmess{config.vmess_inbound().uuid()};
  } else {
    instance.user.credential = repository::credential::Socks{config.socks5_inbound().username(),
                                                             config.socks5_inbound().password()};
  }
  // The user's email is the instance name, so both carry the same pair of ids.
  instance.user.email = instance.name;
  if (config.has_socks5_outbound()) {
    instance.outbound = upstream_of<repository::outbound::Socks>(config.socks5_outbound());
  } else {
    instance.outbound = upstream_of<repository::outbound::Http>(config.http_outbound());
  }
  return instance;
}

// The same records with every credential value replaced: the log form must not change.
korvane::control::ProxyInstance with_other_secrets(korvane::control::ProxyInstance instance) {
  // The leading control byte would also put the one-line and UTF-8 forms to the test if a log form
  // ever printed it. Usernames are left as they are, so only the ids and passwords set here are
  // compared.
  const std::string other = "\x01other secret";
  if (auto* vmess = std::get_if<repository::credential::Vmess>(&instance.user.credential)) {
    vmess->id = other;
  } else {
    std::get<repository::credential::Socks>(instance.user.credential).password = other;
  }
  std::visit(
      [&](auto& upstream) {
        // Direct has no password member, so the access must be discarded at compile time for that
        // alternative.
        if constexpr (!std::is_same_v<std::decay_t<decltype(upstream)>,
                                      repository::outbound::Direct>) {
          // An absent password stays absent: the comparison is about the value, and a log form may
          // still differ by whether one is set.
          if (upstream.password) upstream.password = other;
        }
      },
      instance.outbound);
  return instance;
}

std::string log_form(const korvane::control::ProxyInstance& instance) {
  return fmt::format("{} {}", instance.user, instance.outbound);
}

// Checks one conversion against expected_instance(), then the name and the log form of the result.
// The configuration is consumed.
void check_conversion(inbound::ProxyInstanceConfiguration&& config) {
  // The expectation and has_inbound must be read before the move below, which may leave the
  // configuration without its strings and parts.
  const auto expected = expected_instance(config);
  const bool has_inbound =
      config.inbound_config_case() != inbound::ProxyInstanceConfiguration::INBOUND_CONFIG_NOT_SET;
  const auto converted = korvane::control::try_into(std::move(config));
  if (!expected) {
    expect(!converted, "a configuration without both parts is refused");
    const korvane::runtime::Status refusal{
        korvane::runtime::StatusCode::invalid_argument,
        has_inbound ? "outbound configuration is required" : "inbound configuration is required"};
    // Code and text must both match. With both parts missing, has_inbound is false and the inbound
    // message is the one expected.
    expect(converted.error() == refusal, "the refusal names the missing part, inbound first");
    return;
  }
  expect(converted.has_value(), "a configuration with both parts converts");
  expect(*converted == *expected, "the conversion carries every field over unchanged");

  // Parsing the name and building it again must give the same text, so the ids can be recovered
  // from the name alone.
  const auto ids = repository::parse_instance_tag(converted->name);
  expect(ids.has_value(), "the instance name reads back");
  expect(repository::instance_name(ids->user_id, ids->proxy_instance_id) == converted->name,
         "the instance name reads back to the same ids");

  const std::string text = log_form(*converted);
  expect(text.find_first_of("\r\n") == std::string::npos, "a log form stays on one line");
  expect(valid_utf8(text), "a log form is UTF-8");
  // Equal text before and after the replacement shows that the output does not depend on the
  // replaced values.
  expect(log_form(with_other_secrets(*converted)) == text, "a log form shows no credential");
}

}  // namespace

// Each of the three decodes stands alone: bytes refused as one message are still tried as the
// next. Failures are checked inside decode_checked(), so a false result here only skips the
// conversion.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  inbound::GetInitialConfigurationResponse initial;
  if (korvane::fuzz::decode_checked(bytes, initial)) {
    for (auto& config : *initial.mutable_proxy_instance_configurations()) {
      check_conversion(std::move(config));
    }
  }

  inbound::ProxyInstanceUpdateResponse update;
  // An update can decode without carrying a configuration, and then there is nothing to convert.
  if (korvane::fuzz::decode_checked(bytes, update) && update.has_proxy_instance_configuration()) {
    check_conversion(std::move(*update.mutable_proxy_instance_configuration()));
  }

  // Empty declares no fields, so any well-formed field lands among the unknown ones. The result is
  // not needed, as decode_checked() does the checking.
  google::protobuf::Empty empty;
  korvane::fuzz::decode_checked(bytes, empty);
  return 0;
}
