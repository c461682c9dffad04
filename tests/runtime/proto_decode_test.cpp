#include "runtime/proto_decode.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "korvane/service/proxy/inbound/inbound.pb.h"
#include "xray/app/stats/command.pb.h"

namespace korvane::runtime {
namespace {

namespace inbound = korvane::service::proxy::inbound;
using google::protobuf::Message;

// "0a 03 61" -> the three bytes; spaces are for reading only.
std::string from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int nibble =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (nibble < 0 || nibble > 15) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string varint(std::uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  return out;
}

const Message& gicr = inbound::GetInitialConfigurationResponse::default_instance();
const Message& server = inbound::ServerConfiguration::default_instance();
const Message& instance = inbound::ProxyInstanceConfiguration::default_instance();
const Message& update = inbound::ProxyInstanceUpdateResponse::default_instance();
const Message& empty = google::protobuf::Empty::default_instance();
const Message& stats = xray::app::stats::command::QueryStatsResponse::default_instance();

struct DecodeCase {
  std::string_view what;
  const Message& type;
  std::string_view hex;
  std::string_view expected;  // text form of the decoded message
};

// Field 9 once in each wire type, a nested group and a group of another number included.
constexpr std::string_view field_9_of_every_wire_type =
    "48 96 01  49 01 02 03 04 05 06 07 08  4a 02 ff fe  4b 48 01 4b 4c 53 4a 00 54 4c"
    "  4d 01 02 03 04";

const DecodeCase decode_cases[] = {
    {"zero bytes", gicr, "", ""},
    {"ports packed then unpacked", gicr, "12 09 0a 04 b8 08 b9 08 08 ba 08",
     "server_configuration { socks5_ports: [1080, 1081, 1082] }"},
    {"packed and unpacked mixed both ways", server, "10 b8 08 12 02 b9 08 10 ba 08 0a 00",
     "vmess_ports: [1080, 1081, 1082]"},
    {"uint32 takes the low 32 bits", server, "10 d0 80 80 80 10", "vmess_ports: 80"},
    {"server_configuration twice is merged", gicr, "12 03 08 b8 08 12 03 08 b9 08",
     "server_configuration { socks5_ports: [1080, 1081] }"},
    {"repeated configurations append", gicr, "0a 02 28 01 0a 02 28 02",
     "proxy_instance_configurations { id: 1 } proxy_instance_configurations { id: 2 }"},
    {"field 1 then field 2 of a oneof", instance, "0a 03 0a 01 61 12 03 0a 01 62",
     R"(http_outbound { host: "b" })"},
    {"field 2 then field 1 of a oneof", instance, "12 03 0a 01 62 0a 03 0a 01 61",
     R"(socks5_outbound { host: "a" })"},
    {"field 4 twice is merged", instance, "22 03 0a 01 75 22 03 12 01 70",
     R"(socks5_inbound { username: "u" password: "p" })"},
    {"field 4 then field 3", instance, "22 03 0a 01 75 1a 03 0a 01 76",
     R"(vmess_inbound { uuid: "v" })"},
    {"last scalar wins", instance, "28 01 30 09 28 02", "id: 2 user_id: 9"},
    {"64-bit ids and a negative speedlimit", instance,
     "28 ff ff ff ff ff ff ff ff ff 01 30 80 80 80 80 10 38 ff ff ff ff ff ff ff ff ff 01",
     "id: 18446744073709551615 user_id: 4294967296 speedlimit: -1"},
    {"outbound fields", instance, "0a 0d 0a 01 68 10 b8 08 1a 00 22 01 70 28 01",
     R"(socks5_outbound { host: "h" port: 1080 username: "" password: "p" udp_enabled: true })"},
    {"empty username present", instance, "12 02 1a 00", R"(http_outbound { username: "" })"},
    {"username absent", instance, "12 00", "http_outbound { }"},
    {"update_type 7", update, "08 07", "update_type: 7"},
    {"update_type absent", update, "", ""},
    {"update_type takes the low 32 bits as signed", update, "08 ff ff ff ff 0f", "update_type: -1"},
    {"update_type above 32 bits", update, "08 82 80 80 80 10", "update_type: DELETE"},
    {"zero-length configuration is present", update, "08 01 12 00",
     "update_type: UPDATE proxy_instance_configuration { }"},
    {"valid UTF-8 at the edges", instance,
     "1a 12 0a 10 e0 a0 80 ed 9f bf ee 80 80 f4 8f bf bf 00 7f 41",
     "vmess_inbound { uuid: \"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\\000\\177A\" }"},
    {"Empty with fields", empty, "08 01 12 02 61 62 4b 4c", ""},
    {"largest field number", empty, "f8 ff ff ff 0f 01", ""},
    {"stats with a negative value", stats,
     "0a 07 0a 03 61 62 63 10 05 0a 0e 0a 01 78 10 ff ff ff ff ff ff ff ff ff 01",
     R"(stat { name: "abc" value: 5 } stat { name: "x" value: -1 })"},
    {"stats without entries", stats, "", ""},
};

struct FailureCase {
  std::string_view what;
  const Message& type;
  std::string_view hex;
  std::string_view fault;  // after "failed to decode Protobuf message: "
};

const FailureCase failure_cases[] = {
    {"non-UTF-8 socks5 host", gicr, "0a 05 0a 03 0a 01 ff",
     "Socks5OutboundConfiguration.host: ProxyInstanceConfiguration.outbound_config: "
     "GetInitialConfigurationResponse.proxy_instance_configurations: "
     "invalid string value: data is not UTF-8 encoded"},
    {"non-UTF-8 http host", update, "12 05 12 03 0a 01 ff",
     "HttpOutboundConfiguration.host: ProxyInstanceConfiguration.outbound_config: "
     "ProxyInstanceUpdateResponse.proxy_instance_configuration: "
     "invalid string value: data is not UTF-8 encoded"},
    {"non-UTF-8 optional username", instance, "12 03 1a 01 80",
     "HttpOutboundConfiguration.username: ProxyInstanceConfiguration.outbound_config: "
     "invalid string value: data is not UTF-8 encoded"},
    {"overlong UTF-8", instance, "22 04 12 02 c0 80",
     "Socks5InboundConfiguration.password: ProxyInstanceConfiguration.inbound_config: "
     "invalid string value: data is not UTF-8 encoded"},
    {"UTF-8 surrogate", instance, "1a 05 0a 03 ed a0 80",
     "VmessInboundConfiguration.uuid: ProxyInstanceConfiguration.inbound_config: "
     "invalid string value: data is not UTF-8 encoded"},
    {"UTF-8 above U+10FFFF", instance, "1a 06 0a 04 f4 90 80 80",
     "VmessInboundConfiguration.uuid: ProxyInstanceConfiguration.inbound_config: "
     "invalid string value: data is not UTF-8 encoded"},
    {"UTF-8 sequence cut short", instance, "1a 04 0a 02 e2 82",
     "VmessInboundConfiguration.uuid: ProxyInstanceConfiguration.inbound_config: "
     "invalid string value: data is not UTF-8 encoded"},
    {"non-UTF-8 stat name", stats, "0a 05 0a 01 ff 10 01",
     "Stat.name: QueryStatsResponse.stat: invalid string value: data is not UTF-8 encoded"},
    {"id sent length-delimited", instance, "2a 00",
     "ProxyInstanceConfiguration.id: invalid wire type: LengthDelimited (expected Varint)"},
    {"port sent as 64-bit", server, "09 01 02 03 04 05 06 07 08",
     "ServerConfiguration.socks5_ports: invalid wire type: SixtyFourBit (expected Varint)"},
    {"port sent as 32-bit", server, "15 01 02 03 04",
     "ServerConfiguration.vmess_ports: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"host sent as varint", gicr, "0a 04 0a 02 08 01",
     "Socks5OutboundConfiguration.host: ProxyInstanceConfiguration.outbound_config: "
     "GetInitialConfigurationResponse.proxy_instance_configurations: "
     "invalid wire type: Varint (expected LengthDelimited)"},
    {"update_type sent length-delimited", update, "0a 00",
     "ProxyInstanceUpdateResponse.update_type: invalid wire type: LengthDelimited (expected "
     "Varint)"},
    {"message sent as group", gicr, "13 14",
     "GetInitialConfigurationResponse.server_configuration: invalid wire type: StartGroup "
     "(expected LengthDelimited)"},
    {"end group of a known field", gicr, "0c",
     "GetInitialConfigurationResponse.proxy_instance_configurations: invalid wire type: "
     "EndGroup (expected LengthDelimited)"},
    {"stray end group", empty, "4c", "unexpected end group tag"},
    {"group ended by another number", empty, "4b 54", "unexpected end group tag"},
    {"group never ended", empty, "4b 48 01", "invalid varint"},
    {"group crossing its message", gicr, "12 02 4b 48 4c",
     "GetInitialConfigurationResponse.server_configuration: delimited length exceeded"},
    {"field number 0", instance, "00 00", "invalid tag value: 0"},
    {"field number 0, length-delimited", instance, "02 00", "invalid tag value: 0"},
    {"wire type 6", instance, "0e 00", "invalid wire type value: 6"},
    {"wire type 7", instance, "0f 00", "invalid wire type value: 7"},
    {"key above 32 bits", empty, "80 80 80 80 10 00", "invalid key value: 4294967296"},
    {"key in more than five bytes", empty, "c8 80 80 80 80 00 01", "invalid varint"},
    {"key cut short", gicr, "80", "invalid varint"},
    {"value missing", instance, "28", "ProxyInstanceConfiguration.id: invalid varint"},
    {"varint cut short", instance, "28 80", "ProxyInstanceConfiguration.id: invalid varint"},
    {"varint of eleven bytes", instance, "28 ff ff ff ff ff ff ff ff ff ff 01",
     "ProxyInstanceConfiguration.id: invalid varint"},
    {"varint beyond 64 bits", instance, "28 ff ff ff ff ff ff ff ff ff 02",
     "ProxyInstanceConfiguration.id: invalid varint"},
    {"length missing", gicr, "0a",
     "GetInitialConfigurationResponse.proxy_instance_configurations: invalid varint"},
    {"length in more than five bytes", gicr, "0a 80 80 80 80 80 00",
     "GetInitialConfigurationResponse.proxy_instance_configurations: invalid varint"},
    {"unknown length in more than five bytes", instance, "4a 80 80 80 80 80 80 80 00",
     "invalid varint"},
    {"length beyond the input", gicr, "0a 05 28 01",
     "GetInitialConfigurationResponse.proxy_instance_configurations: buffer underflow"},
    {"length beyond the enclosing message", gicr, "12 02 0a 05 00 00 00 00 00",
     "ServerConfiguration.socks5_ports: GetInitialConfigurationResponse.server_configuration: "
     "delimited length exceeded"},
    {"length beyond the enclosing message and the input", gicr, "12 02 0a 05",
     "ServerConfiguration.socks5_ports: GetInitialConfigurationResponse.server_configuration: "
     "buffer underflow"},
    {"varint crossing the enclosing message", gicr, "12 02 08 80 00",
     "ServerConfiguration.socks5_ports: GetInitialConfigurationResponse.server_configuration: "
     "delimited length exceeded"},
    {"packed varint crossing the packed run", server, "0a 01 b8 08",
     "ServerConfiguration.socks5_ports: delimited length exceeded"},
    {"packed varint cut short", server, "0a 01 b8",
     "ServerConfiguration.socks5_ports: invalid varint"},
    {"unknown 64-bit value cut short", instance, "49 01 02 03", "buffer underflow"},
    {"unknown 32-bit value cut short", instance, "4d 01", "buffer underflow"},
    {"unknown length beyond the input", instance, "4a 03 01", "buffer underflow"},
    {"bad field after good ones", update, "08 01 12 02 28 01 48", "invalid varint"},
    {"malformed field inside Empty", empty, "08", "invalid varint"},
};

std::unique_ptr<Message> decode_ok(const Message& type, std::string_view hex) {
  std::unique_ptr<Message> decoded(type.New());
  const auto result = strict_decode(from_hex(hex), *decoded);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return decoded;
}

TEST(StrictDecode, DecodesWhatTheRulesAccept) {
  for (const auto& c : decode_cases) {
    SCOPED_TRACE(std::string(c.what));
    auto decoded = decode_ok(c.type, c.hex);
    std::unique_ptr<Message> expected(c.type.New());
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(std::string(c.expected), expected.get()));
    decoded->DiscardUnknownFields();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *expected))
        << "decoded: " << decoded->ShortDebugString()
        << "\nexpected: " << expected->ShortDebugString();
  }
}

TEST(StrictDecode, PresenceIsKeptApart) {
  const auto absent = decode_ok(update, "");
  const auto present = decode_ok(update, "12 00");
  const auto& a = static_cast<const inbound::ProxyInstanceUpdateResponse&>(*absent);
  const auto& p = static_cast<const inbound::ProxyInstanceUpdateResponse&>(*present);
  EXPECT_FALSE(a.has_proxy_instance_configuration());
  ASSERT_TRUE(p.has_proxy_instance_configuration());
  EXPECT_EQ(p.update_type(), inbound::CREATE);
  EXPECT_EQ(p.proxy_instance_configuration().outbound_config_case(),
            inbound::ProxyInstanceConfiguration::OUTBOUND_CONFIG_NOT_SET);
  EXPECT_EQ(p.proxy_instance_configuration().inbound_config_case(),
            inbound::ProxyInstanceConfiguration::INBOUND_CONFIG_NOT_SET);

  const auto no_server = decode_ok(gicr, "");
  EXPECT_FALSE(static_cast<const inbound::GetInitialConfigurationResponse&>(*no_server)
                   .has_server_configuration());
}

TEST(StrictDecode, SkipsField9OfEveryWireTypeInEveryMessage) {
  const Message* types[] = {
      &gicr,
      &server,
      &instance,
      &update,
      &empty,
      &stats,
      &inbound::Socks5OutboundConfiguration::default_instance(),
      &inbound::HttpOutboundConfiguration::default_instance(),
      &inbound::Socks5InboundConfiguration::default_instance(),
      &inbound::VmessInboundConfiguration::default_instance(),
      &inbound::ProxyInstanceTrafficUpdateRequest::default_instance(),
      &xray::app::stats::command::Stat::default_instance(),
  };
  for (const Message* type : types) {
    SCOPED_TRACE(type->GetTypeName());
    auto decoded = decode_ok(*type, field_9_of_every_wire_type);
    EXPECT_EQ(decoded->ByteSizeLong(), from_hex(field_9_of_every_wire_type).size());
    decoded->DiscardUnknownFields();
    EXPECT_EQ(decoded->ByteSizeLong(), 0u);
  }
  // Skipped fields between known ones leave the known ones intact.
  xray::app::stats::command::Stat stat;
  const std::string around = "0a 01 61 " + std::string(field_9_of_every_wire_type) + " 10 07";
  ASSERT_TRUE(strict_decode(from_hex(around), stat).has_value());
  EXPECT_EQ(stat.name(), "a");
  EXPECT_EQ(stat.value(), 7);
}

TEST(StrictDecode, FailsWithStatus13AndThePathOfTheFault) {
  for (const auto& c : failure_cases) {
    SCOPED_TRACE(std::string(c.what));
    std::unique_ptr<Message> decoded(c.type.New());
    const auto result = strict_decode(from_hex(c.hex), *decoded);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (Status{StatusCode::internal, "failed to decode Protobuf message: " +
                                                                std::string(c.fault)}));
  }
}

TEST(StrictDecode, GroupNestingIsBounded) {
  const auto nested_groups = [](int depth) {
    std::string bytes(static_cast<std::size_t>(depth), '\x4b');
    bytes.append(static_cast<std::size_t>(depth), '\x4c');
    return bytes;
  };
  google::protobuf::Empty message;
  EXPECT_TRUE(strict_decode(nested_groups(decode_recursion_limit), message).has_value());
  const auto too_deep = strict_decode(nested_groups(decode_recursion_limit + 1), message);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "failed to decode Protobuf message: recursion limit reached");
  // A hostile peer's depth does not reach the stack.
  EXPECT_FALSE(strict_decode(nested_groups(1'000'000), message).has_value());

  // Nested messages count towards the same bound.
  inbound::GetInitialConfigurationResponse response;
  const std::string deep_in_message = from_hex("0a") + varint(2 * (decode_recursion_limit - 1)) +
                                      nested_groups(decode_recursion_limit - 1);
  EXPECT_TRUE(strict_decode(deep_in_message, response).has_value());
  const std::string too_deep_in_message =
      from_hex("0a") + varint(2 * decode_recursion_limit) + nested_groups(decode_recursion_limit);
  const auto refused = strict_decode(too_deep_in_message, response);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "failed to decode Protobuf message: "
            "GetInitialConfigurationResponse.proxy_instance_configurations: "
            "recursion limit reached");
}

TEST(StrictDecode, ReplacesWhatTheMessageHeld) {
  inbound::ProxyInstanceConfiguration config;
  config.set_id(99);
  config.mutable_vmess_inbound()->set_uuid("old");
  ASSERT_TRUE(strict_decode(from_hex("30 05"), config).has_value());
  EXPECT_EQ(config.id(), 0u);
  EXPECT_EQ(config.user_id(), 5u);
  EXPECT_FALSE(config.has_vmess_inbound());
}

TEST(TrafficReport, EncodesToExactBytes) {
  const struct {
    std::uint64_t proxy_instance_id;
    std::int64_t uplink, downlink;
    std::string_view hex;
  } cases[] = {
      {5, 0, 300, "08 05 18 ac 02"},
      {5, -1, 300, "08 05 10 ff ff ff ff ff ff ff ff ff 01 18 ac 02"},
      {0, 0, 0, ""},
      {UINT64_MAX, 1, INT64_MIN,
       "08 ff ff ff ff ff ff ff ff ff 01 10 01 18 80 80 80 80 80 80 80 80 80 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex));
    inbound::ProxyInstanceTrafficUpdateRequest report;
    report.set_proxy_instance_id(c.proxy_instance_id);
    report.set_uplink(c.uplink);
    report.set_downlink(c.downlink);
    const std::string bytes = report.SerializeAsString();
    EXPECT_EQ(to_hex(bytes), c.hex);

    inbound::ProxyInstanceTrafficUpdateRequest decoded;
    ASSERT_TRUE(strict_decode(bytes, decoded).has_value());
    EXPECT_EQ(decoded.proxy_instance_id(), c.proxy_instance_id);
    EXPECT_EQ(decoded.uplink(), c.uplink);
    EXPECT_EQ(decoded.downlink(), c.downlink);
  }
}

}  // namespace
}  // namespace korvane::runtime
