// The generated encoders against the exact bytes of every object the agent sends to Xray-core.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xray/app/proxyman/command.pb.h"
#include "xray/app/proxyman/config.pb.h"
#include "xray/app/router/command.pb.h"
#include "xray/app/router/config.pb.h"
#include "xray/app/stats/command.pb.h"
#include "xray/common.h"
#include "xray/common/protocol.pb.h"
#include "xray/core/config.pb.h"
#include "xray/proxy/freedom.pb.h"
#include "xray/proxy/http.pb.h"
#include "xray/proxy/socks.pb.h"
#include "xray/proxy/vmess.pb.h"
#include "xray/proxy/vmess_inbound.pb.h"

namespace korvane::xray {
namespace {

namespace net = ::xray::common::net;
namespace protocol = ::xray::common::protocol;
namespace proxyman = ::xray::app::proxyman;
namespace router = ::xray::app::router;

// "0a 08 ..." to the bytes it spells.
std::string bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int digit = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  EXPECT_LT(high, 0) << "odd number of hex digits in " << hex;
  return out;
}

// The bytes as "0a 08 ...", so that a mismatch shows where it lies.
std::string hex(std::string_view data) {
  std::string out;
  for (const char c : data) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string length_prefixed(std::string_view text) {
  // Lengths below 2^14 need one or two varint bytes, which is all these tests use.
  std::string out;
  if (text.size() < 128) {
    out.push_back(static_cast<char>(text.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | (text.size() & 0x7f)));
    out.push_back(static_cast<char>(text.size() >> 7));
  }
  return out + std::string(text);
}

std::string encoded(const google::protobuf::MessageLite& message) {
  return message.SerializeAsString();
}

// --- the objects as the agent builds them -----------------------------------------------------

proxyman::ReceiverConfig receiver_config(std::uint32_t port) {
  proxyman::ReceiverConfig config;
  net::PortRange* range = config.mutable_port_list()->add_range();
  range->set_from(port);
  range->set_to(port);
  *config.mutable_listen() = parse_address("0.0.0.0");
  return config;
}

::xray::proxy::socks::ServerConfig socks_server_config(bool udp_enabled) {
  ::xray::proxy::socks::ServerConfig config;
  config.set_auth_type(::xray::proxy::socks::PASSWORD);
  config.set_udp_enabled(udp_enabled);
  return config;
}

::xray::proxy::vmess::inbound::Config vmess_inbound_config() {
  ::xray::proxy::vmess::inbound::Config config;
  config.mutable_default_()->set_level(0);
  return config;
}

::xray::proxy::socks::Account socks_account(std::string_view username, std::string_view password) {
  ::xray::proxy::socks::Account account;
  account.set_username(std::string(username));
  account.set_password(std::string(password));
  return account;
}

protocol::User user(std::string_view email,
                    std::optional<::xray::common::serial::TypedMessage> account) {
  protocol::User user;
  user.set_level(0);
  user.set_email(std::string(email));
  if (account) *user.mutable_account() = *account;
  return user;
}

protocol::ServerEndpoint server_endpoint(std::string_view host, std::uint32_t port,
                                         protocol::User endpoint_user) {
  protocol::ServerEndpoint endpoint;
  *endpoint.mutable_address() = parse_address(host);
  endpoint.set_port(port);
  *endpoint.add_user() = std::move(endpoint_user);
  return endpoint;
}

router::RoutingRule routing_rule(std::string_view tag, std::string_view email,
                                 std::string_view rule_tag) {
  router::RoutingRule rule;
  rule.set_tag(std::string(tag));
  rule.add_user_email(std::string(email));
  rule.set_rule_tag(std::string(rule_tag));
  return rule;
}

router::Config router_config(router::RoutingRule rule) {
  router::Config config;
  *config.add_rule() = std::move(rule);
  return config;
}

::xray::app::router::command::AddRuleRequest add_rule_request(router::RoutingRule rule) {
  ::xray::app::router::command::AddRuleRequest request;
  *request.mutable_config() = to_typed_message(router_config(std::move(rule)), router_config_type);
  request.set_should_append(true);
  return request;
}

// --- the tables ---------------------------------------------------------------------------------

struct EncodingCase {
  std::string_view name;
  std::string encoded;
  std::string expected;
};

void expect_encodings(const std::vector<EncodingCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.encoded), hex(c.expected));
  }
}

const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string instance = "7:42";  // an instance name: user id and proxy instance id

TEST(Encoding, CommonMessages) {
  expect_encodings({
      {"IPOrDomain of 0.0.0.0", encoded(parse_address("0.0.0.0")), bytes("0a 04 00 00 00 00")},
      {"IPOrDomain of ::1", encoded(parse_address("::1")),
       bytes("0a 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01")},
      {"IPOrDomain of the empty text", encoded(parse_address("")), bytes("12 00")},
      {"IPOrDomain of a host name", encoded(parse_address("proxy.example")),
       bytes("12 0d") + "proxy.example"},
      {"IPOrDomain with no address", encoded(net::IPOrDomain()), ""},
      {"PortRange of port 0", encoded(net::PortRange()), ""},
      {"PortList holding a PortRange of port 0",
       [] {
         net::PortList list;
         list.add_range();
         return encoded(list);
       }(),
       bytes("0a 00")},
      {"User without account", encoded(user("u", std::nullopt)), bytes("12 01 75")},
      {"User with a level",
       [] {
         protocol::User u = user("", std::nullopt);
         u.set_level(300);
         return encoded(u);
       }(),
       bytes("08 ac 02")},
      {"ServerEndpoint with an empty User", encoded(server_endpoint("1.2.3.4", 1080, {})),
       bytes("0a 06 0a 04 01 02 03 04 10 b8 08 1a 00")},
      {"ServerEndpoint with a User",
       encoded(server_endpoint(
           "proxy.example", 8080,
           user("u", to_typed_message(socks_account("u", "p"), socks_account_type)))),
       bytes("0a 0f 12 0d") + "proxy.example" + bytes("10 90 3f 1a 27 12 01 75 1a 22 0a 18") +
           std::string(socks_account_type) + bytes("12 06 0a 01 75 12 01 70")},
      {"ServerEndpoint without any User",
       [] {
         protocol::ServerEndpoint endpoint;
         *endpoint.mutable_address() = parse_address("");
         return encoded(endpoint);
       }(),
       bytes("0a 02 12 00")},
  });
}

TEST(Encoding, HandlerAndProxySettings) {
  expect_encodings({
      {"ReceiverConfig for port 1080", encoded(receiver_config(1080)),
       bytes("0a 08 0a 06 08 b8 08 10 b8 08 12 06 0a 04 00 00 00 00")},
      {"ReceiverConfig for port 0", encoded(receiver_config(0)),
       bytes("0a 02 0a 00 12 06 0a 04 00 00 00 00")},
      {"ReceiverConfig for port 65535", encoded(receiver_config(65535)),
       bytes("0a 0a 0a 08 08 ff ff 03 10 ff ff 03 12 06 0a 04 00 00 00 00")},
      {"socks ServerConfig, UDP off", encoded(socks_server_config(false)), bytes("08 01")},
      {"socks ServerConfig, UDP on", encoded(socks_server_config(true)), bytes("08 01 20 01")},
      {"vmess inbound Config", encoded(vmess_inbound_config()), bytes("12 00")},
      {"freedom Config", encoded(::xray::proxy::freedom::Config()), ""},
      {"vmess Account",
       [] {
         ::xray::proxy::vmess::Account account;
         account.set_id(uuid);
         return encoded(account);
       }(),
       bytes("0a 24") + uuid},
      {"socks Account with both texts", encoded(socks_account("alice", "s3cret")),
       bytes("0a 05") + "alice" + bytes("12 06") + "s3cret"},
      {"socks Account with a password only", encoded(socks_account("", "pw")),
       bytes("12 02") + "pw"},
      {"socks Account with empty texts", encoded(socks_account("", "")), ""},
      {"http Account",
       [] {
         ::xray::proxy::http::Account account;
         account.set_username("bob");
         account.set_password("pw");
         return encoded(account);
       }(),
       bytes("0a 03") + "bob" + bytes("12 02") + "pw"},
      {"RemoveUserOperation",
       [] {
         proxyman::command::RemoveUserOperation operation;
         operation.set_email(instance);
         return encoded(operation);
       }(),
       bytes("0a") + length_prefixed(instance)},
      {"AddUserOperation with a vmess account",
       [] {
         proxyman::command::AddUserOperation operation;
         ::xray::proxy::vmess::Account account;
         account.set_id(uuid);
         *operation.mutable_user() = user(instance, to_typed_message(account, vmess_account_type));
         return encoded(operation);
       }(),
       bytes("0a 4a 12 04") + instance + bytes("1a 42 0a 18") + std::string(vmess_account_type) +
           bytes("12 26 0a 24") + uuid},
      {"socks ClientConfig with one account-less endpoint",
       [] {
         ::xray::proxy::socks::ClientConfig config;
         *config.add_server() = server_endpoint("10.0.0.1", 1080, {});
         return encoded(config);
       }(),
       bytes("0a 0d 0a 06 0a 04 0a 00 00 01 10 b8 08 1a 00")},
      {"http ClientConfig with one account-less endpoint",
       [] {
         ::xray::proxy::http::ClientConfig config;
         *config.add_server() = server_endpoint("10.0.0.1", 3128, {});
         return encoded(config);
       }(),
       bytes("0a 0d 0a 06 0a 04 0a 00 00 01 10 b8 18 1a 00")},
  });
}

TEST(Encoding, HandlerConfigurationsAndRequests) {
  const auto inbound = [] {
    ::xray::core::InboundHandlerConfig config;
    config.set_tag("korvn_agent_inbound_vmess");
    *config.mutable_receiver_settings() =
        to_typed_message(receiver_config(1080), receiver_config_type);
    *config.mutable_proxy_settings() =
        to_typed_message(vmess_inbound_config(), vmess_inbound_config_type);
    return config;
  }();
  const std::string inbound_bytes =
      bytes("0a 19") + "korvn_agent_inbound_vmess" + bytes("12 36 0a 20") +
      std::string(receiver_config_type) +
      bytes("12 12 0a 08 0a 06 08 b8 08 10 b8 08 12 06 0a 04 00 00 00 00") + bytes("1a 25 0a 1f") +
      std::string(vmess_inbound_config_type) + bytes("12 02 12 00");
  const auto outbound = [] {
    ::xray::core::OutboundHandlerConfig config;
    config.set_tag(instance);
    *config.mutable_proxy_settings() =
        to_typed_message(::xray::proxy::freedom::Config(), freedom_config_type);
    return config;
  }();
  const std::string outbound_bytes = bytes("0a") + length_prefixed(instance) +
                                     bytes("1a 1b 0a 19") + std::string(freedom_config_type);
  expect_encodings({
      {"InboundHandlerConfig", encoded(inbound), inbound_bytes},
      {"AddInboundRequest",
       [&] {
         proxyman::command::AddInboundRequest request;
         *request.mutable_inbound() = inbound;
         return encoded(request);
       }(),
       bytes("0a 7a") + inbound_bytes},
      {"OutboundHandlerConfig of a direct outbound", encoded(outbound), outbound_bytes},
      {"AddOutboundRequest",
       [&] {
         proxyman::command::AddOutboundRequest request;
         *request.mutable_outbound() = outbound;
         return encoded(request);
       }(),
       bytes("0a") + length_prefixed(outbound_bytes)},
      {"AlterInboundRequest removing a user",
       [] {
         proxyman::command::AlterInboundRequest request;
         request.set_tag("korvn_agent_inbound_socks5");
         proxyman::command::RemoveUserOperation operation;
         operation.set_email(instance);
         *request.mutable_operation() = to_typed_message(operation, remove_user_operation_type);
         return encoded(request);
       }(),
       bytes("0a 1a") + "korvn_agent_inbound_socks5" + bytes("12 37 0a 2d") +
           std::string(remove_user_operation_type) + bytes("12 06 0a 04") + instance},
      {"QueryStatsRequest",
       [] {
         ::xray::app::stats::command::QueryStatsRequest request;
         request.set_pattern(">>>traffic>>>");
         request.set_reset(true);
         return encoded(request);
       }(),
       bytes("0a 0d") + ">>>traffic>>>" + bytes("10 01")},
  });
}

// The three removal requests share one shape: field 1 holding the tag, nothing for an empty tag.
TEST(Encoding, RemovalRequestsCarryOnlyTheirTag) {
  const std::string long_tag(200, 't');
  for (const std::string& tag :
       {std::string(), instance, std::string("korvn_agent_inbound_socks5"), long_tag}) {
    SCOPED_TRACE(testing::Message() << "tag of " << tag.size() << " bytes");
    const std::string expected = tag.empty() ? "" : bytes("0a") + length_prefixed(tag);
    proxyman::command::RemoveInboundRequest inbound;
    inbound.set_tag(tag);
    proxyman::command::RemoveOutboundRequest outbound;
    outbound.set_tag(tag);
    ::xray::app::router::command::RemoveRuleRequest rule;
    rule.set_rule_tag(tag);
    EXPECT_EQ(hex(encoded(inbound)), hex(expected));
    EXPECT_EQ(hex(encoded(outbound)), hex(expected));
    EXPECT_EQ(hex(encoded(rule)), hex(expected));
  }
}

TEST(Encoding, RoutingRuleHoldsTagEmailAndRuleTagInOrder) {
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{4}, std::size_t{127}, std::size_t{128}, std::size_t{300}}) {
    SCOPED_TRACE(testing::Message() << "instance name of " << length << " bytes");
    const std::string name(length, 'n');
    const std::string rule_bytes = bytes("0a") + length_prefixed(name) + bytes("3a") +
                                   length_prefixed(name) + bytes("92 01") + length_prefixed(name);
    if (length < 128) {
      EXPECT_EQ(rule_bytes.size(), 3 * length + 7);
    }
    const std::string config_bytes = bytes("12") + length_prefixed(rule_bytes);
    const std::string typed_bytes = bytes("0a 16") + std::string(router_config_type) + bytes("12") +
                                    length_prefixed(config_bytes);

    EXPECT_EQ(hex(encoded(routing_rule(name, name, name))), hex(rule_bytes));
    EXPECT_EQ(hex(encoded(router_config(routing_rule(name, name, name)))), hex(config_bytes));
    EXPECT_EQ(hex(encoded(add_rule_request(routing_rule(name, name, name)))),
              hex(bytes("0a") + length_prefixed(typed_bytes) + bytes("10 01")));
  }
}

TEST(Encoding, RoutingRuleKeepsItsThreeValuesApart) {
  EXPECT_EQ(hex(encoded(routing_rule("out", "mail", "rt"))),
            hex(bytes("0a 03") + "out" + bytes("3a 04") + "mail" + bytes("92 01 02") + "rt"));
}

TEST(Encoding, RouterMessagesTheAgentNeverFills) {
  expect_encodings({
      {"empty router Config", encoded(router::Config()), ""},
      {"typed empty router Config", encoded(to_typed_message(router::Config(), router_config_type)),
       bytes("0a 16") + std::string(router_config_type)},
      {"attribute map entry",
       [] {
         router::RoutingRule rule;
         (*rule.mutable_attributes())["k"] = "v";
         return encoded(rule);
       }(),
       bytes("7a 06 0a 01 6b 12 01 76")},
      {"oneof member set to false",
       [] {
         router::Domain::Attribute attribute;
         attribute.set_bool_value(false);
         return encoded(attribute);
       }(),
       bytes("10 00")},
      {"negative signed 64-bit value",
       [] {
         router::Domain::Attribute attribute;
         attribute.set_int_value(-1);
         return encoded(attribute);
       }(),
       bytes("18 ff ff ff ff ff ff ff ff ff 01")},
      {"packed networks",
       [] {
         router::RoutingRule rule;
         rule.add_networks(net::TCP);
         rule.add_networks(net::UDP);
         return encoded(rule);
       }(),
       bytes("6a 02 02 03")},
  });
}

// The generated encoder writes a oneof member at its own field number, so a balancing tag (12)
// lands between fields 11 and 13 rather than first. Xray-core reads fields in any order, and the
// agent only ever sets the outbound tag (field 1), which comes first either way.
TEST(Encoding, BalancingTagIsWrittenAtItsOwnFieldNumber) {
  router::RoutingRule rule;
  rule.set_balancing_tag("b");
  rule.add_domain();
  rule.add_user_email("e");
  rule.add_source_geoip();
  rule.add_networks(net::TCP);
  EXPECT_EQ(hex(encoded(rule)), hex(bytes("12 00 3a 01 65 5a 00 62 01 62 6a 01 02")));
}

TEST(ToTypedMessage, CopiesNameAndExactEncoding) {
  const auto account = socks_account("u", "p");
  struct Case {
    std::string_view name;
    const google::protobuf::MessageLite& message;
    std::string_view type_name;
    std::string value;
  };
  const ::xray::proxy::freedom::Config freedom;
  const auto receiver = receiver_config(1080);
  const auto rule = router_config(routing_rule(std::string(200, 'r'), "e", "t"));
  const Case cases[] = {
      {"matching name", account, socks_account_type, bytes("0a 01 75 12 01 70")},
      {"mismatched name is kept", account, http_account_type, bytes("0a 01 75 12 01 70")},
      {"name of another message entirely", account, router_config_type, bytes("0a 01 75 12 01 70")},
      {"empty message has no value", freedom, freedom_config_type, ""},
      {"empty name", account, "", bytes("0a 01 75 12 01 70")},
      {"value of 16 to 29 bytes", receiver, receiver_config_type,
       bytes("0a 08 0a 06 08 b8 08 10 b8 08 12 06 0a 04 00 00 00 00")},
      {"value with nested long fields", rule, router_config_type, encoded(rule)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto typed = to_typed_message(c.message, c.type_name);
    EXPECT_EQ(typed.type(), c.type_name);
    EXPECT_EQ(hex(typed.value()), hex(c.value));
    // One allocation of the exact length; values of up to 15 bytes are held inline instead.
    if (typed.value().size() > 15) {
      EXPECT_EQ(typed.value().capacity(), typed.value().size());
    }
    const std::string expected =
        (c.type_name.empty() ? "" : bytes("0a") + length_prefixed(c.type_name)) +
        (c.value.empty() ? "" : bytes("12") + length_prefixed(c.value));
    EXPECT_EQ(hex(encoded(typed)), hex(expected));
  }
}

TEST(ToTypedMessage, FreedomConfigCarriesTheTypeNameOnly) {
  EXPECT_EQ(hex(encoded(to_typed_message(::xray::proxy::freedom::Config(), freedom_config_type))),
            hex(bytes("0a 19") + "xray.proxy.freedom.Config"));
}

TEST(TypeNames, AreTheFullNamesOfTheWrappedMessages) {
  const struct {
    std::string_view constant;
    std::string full_name;
  } cases[] = {
      {receiver_config_type, proxyman::ReceiverConfig::descriptor()->full_name()},
      {socks_server_config_type, ::xray::proxy::socks::ServerConfig::descriptor()->full_name()},
      {vmess_inbound_config_type, ::xray::proxy::vmess::inbound::Config::descriptor()->full_name()},
      {vmess_account_type, ::xray::proxy::vmess::Account::descriptor()->full_name()},
      {socks_account_type, ::xray::proxy::socks::Account::descriptor()->full_name()},
      {http_account_type, ::xray::proxy::http::Account::descriptor()->full_name()},
      {add_user_operation_type, proxyman::command::AddUserOperation::descriptor()->full_name()},
      {remove_user_operation_type,
       proxyman::command::RemoveUserOperation::descriptor()->full_name()},
      {socks_client_config_type, ::xray::proxy::socks::ClientConfig::descriptor()->full_name()},
      {http_client_config_type, ::xray::proxy::http::ClientConfig::descriptor()->full_name()},
      {freedom_config_type, ::xray::proxy::freedom::Config::descriptor()->full_name()},
      {router_config_type, router::Config::descriptor()->full_name()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.full_name);
}

}  // namespace
}  // namespace korvane::xray
