#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xray/common.h"

namespace korvane::xray {
namespace {

using ::xray::common::net::IPOrDomain;

using Octets = std::vector<std::uint8_t>;

struct AddressCase {
  std::string_view text;
  // The octets the text names, or nullopt where it must stay a domain.
  std::optional<Octets> ip;
};

std::string octets_text(const Octets& octets) { return std::string(octets.begin(), octets.end()); }

const std::vector<AddressCase>& address_cases() {
  static const std::vector<AddressCase> cases = {
      // IPv4, dotted decimal.
      {"0.0.0.0", Octets{0, 0, 0, 0}},
      {"127.0.0.1", Octets{127, 0, 0, 1}},
      {"255.255.255.255", Octets{255, 255, 255, 255}},
      {"10.200.3.45", Octets{10, 200, 3, 45}},
      {"1.2.3.4:1080", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      // IPv6, the three text forms.
      {"::", Octets{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"::1", Octets{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", Octets{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"1:2:3:4:5:6:7:8", Octets{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2:3:4:5:6:7::", Octets{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"::2:3:4:5:6:7:8", Octets{0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"fe80::1:abcd", Octets{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xab, 0xcd}},
      {"2001:DB8:0:0:0:0:0:ff00",
       Octets{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0}},
      {"0001:0002::0003", Octets{0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
      {"::ffff:1.2.3.4", Octets{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"::1.2.3.4", Octets{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:1.2.3.4", Octets{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
      {"1::6:255.0.0.1", Octets{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 255, 0, 0, 1}},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1::2:3:4:5:6:7:8", std::nullopt},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"1:2:3:4:5::1.2.3.4:1", std::nullopt},
      {":::", std::nullopt},
      {":::1", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"::1.2.3.4.5", std::nullopt},
      {"::01.2.3.4", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"1.2.3.4::1", std::nullopt},
      {"g::1", std::nullopt},
      {":1::", std::nullopt},
      {"::1:", std::nullopt},
      {":1:2:3:4:5:6:7:8", std::nullopt},
      {"1:2:3:4:5:6:7:8:", std::nullopt},
      {"1:", std::nullopt},
      {":", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"::1/128", std::nullopt},
      {"[::1]:1080", std::nullopt},
      {":: ", std::nullopt},
      // Anything else is a domain, unchanged.
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"Proxy.Example.COM", std::nullopt},
      {"localhost", std::nullopt},
  };
  return cases;
}

TEST(ParseAddress, NamesAnIpOnlyForAnExactAddressText) {
  for (const auto& c : address_cases()) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    const IPOrDomain address = parse_address(c.text);
    if (c.ip) {
      ASSERT_EQ(address.address_case(), IPOrDomain::kIp);
      EXPECT_EQ(address.ip(), octets_text(*c.ip));
    } else {
      ASSERT_EQ(address.address_case(), IPOrDomain::kDomain);
      EXPECT_EQ(address.domain(), c.text);
    }
  }
}

TEST(ParseAddress, KeepsBytesThatAreNotTextOfAnAddress) {
  const std::string text("a\0b\xff", 4);
  const IPOrDomain address = parse_address(text);
  ASSERT_EQ(address.address_case(), IPOrDomain::kDomain);
  EXPECT_EQ(address.domain(), text);
}

}  // namespace
}  // namespace korvane::xray
