#include "control/conversion.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::control {
namespace {

namespace inbound = korvane::service::proxy::inbound;
using repository::InboundUser;
using repository::credential::Socks;
using repository::credential::Vmess;

inbound::ProxyInstanceConfiguration base_config(std::uint64_t user_id, std::uint64_t id) {
  inbound::ProxyInstanceConfiguration config;
  config.set_user_id(user_id);
  config.set_id(id);
  return config;
}

inbound::ProxyInstanceConfiguration vmess_to_socks(std::uint64_t user_id, std::uint64_t id) {
  auto config = base_config(user_id, id);
  config.mutable_vmess_inbound()->set_uuid("0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60");
  auto& out = *config.mutable_socks5_outbound();
  out.set_host("192.0.2.10");
  out.set_port(1080);
  out.set_username("bob");
  out.set_password("pw");
  return config;
}

inbound::ProxyInstanceConfiguration socks_to_http(std::uint64_t user_id, std::uint64_t id) {
  auto config = base_config(user_id, id);
  auto& in = *config.mutable_socks5_inbound();
  in.set_username("alice");
  in.set_password("secret");
  auto& out = *config.mutable_http_outbound();
  out.set_host("proxy.example");
  out.set_port(3128);
  return config;
}

struct ConversionCase {
  std::string_view what;
  inbound::ProxyInstanceConfiguration config;
  ProxyInstance expected;
};

std::vector<ConversionCase> conversion_cases() {
  std::vector<ConversionCase> cases;
  cases.push_back({"vmess user behind a socks upstream",
                   vmess_to_socks(42, 7),
                   {"42_7@korvane.internal",
                    {Vmess{"0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60"}, 0, "42_7@korvane.internal"},
                    repository::outbound::Socks{"192.0.2.10", 1080, "bob", "pw"}}});
  cases.push_back(
      {"socks user behind an http upstream without credentials",
       socks_to_http(1, 2),
       {"1_2@korvane.internal",
        {Socks{"alice", "secret"}, 0, "1_2@korvane.internal"},
        repository::outbound::Http{"proxy.example", 3128, std::nullopt, std::nullopt}}});
  {
    auto config = vmess_to_socks(0, 0);
    config.mutable_socks5_outbound()->set_udp_enabled(true);
    config.set_speedlimit(-5);
    cases.push_back({"udp_enabled and speedlimit are dropped",
                     std::move(config),
                     {"0_0@korvane.internal",
                      {Vmess{"0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60"}, 0, "0_0@korvane.internal"},
                      repository::outbound::Socks{"192.0.2.10", 1080, "bob", "pw"}}});
  }
  {
    auto config = socks_to_http(UINT64_MAX, UINT64_MAX);
    config.mutable_socks5_inbound()->set_username("");
    auto& out = *config.mutable_http_outbound();
    out.set_host("");
    out.set_port(70000);
    out.set_username("");
    out.set_password("");
    const std::string name = "18446744073709551615_18446744073709551615@korvane.internal";
    cases.push_back(
        {"empty texts, large port and empty optionals pass unchanged",
         std::move(config),
         {name, {Socks{"", "secret"}, 0, name}, repository::outbound::Http{"", 70000, "", ""}}});
  }
  {
    auto config = vmess_to_socks(3, 4);
    config.mutable_vmess_inbound()->set_uuid("");
    auto& out = *config.mutable_socks5_outbound();
    out.set_host(" Host.Example ");
    out.clear_username();
    cases.push_back({"no trimming, no case change, username absent, password present",
                     std::move(config),
                     {"3_4@korvane.internal",
                      {Vmess{""}, 0, "3_4@korvane.internal"},
                      repository::outbound::Socks{" Host.Example ", 1080, std::nullopt, "pw"}}});
  }
  return cases;
}

TEST(Conversion, MovesTheConfigurationIntoRecords) {
  for (auto& c : conversion_cases()) {
    SCOPED_TRACE(std::string(c.what));
    auto converted = try_into(std::move(c.config));
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
    EXPECT_EQ(converted->name, c.expected.name);
    EXPECT_EQ(converted->user, c.expected.user)
        << fmt::format("{} vs {}", converted->user, c.expected.user);
    EXPECT_EQ(converted->outbound, c.expected.outbound)
        << fmt::format("{} vs {}", converted->outbound, c.expected.outbound);
  }
}

TEST(Conversion, MissingPartsFailInboundFirst) {
  auto inbound_only = base_config(1, 2);
  inbound_only.mutable_socks5_inbound()->set_username("u");
  auto outbound_only = base_config(1, 2);
  outbound_only.mutable_http_outbound()->set_host("h");
  auto empty_members = base_config(1, 2);
  empty_members.mutable_vmess_inbound();  // present, though every field is empty
  const struct {
    std::string_view what;
    inbound::ProxyInstanceConfiguration config;
    std::string_view message;
  } cases[] = {
      {"nothing", base_config(1, 2), "inbound configuration is required"},
      {"outbound only", outbound_only, "inbound configuration is required"},
      {"inbound only", inbound_only, "outbound configuration is required"},
      {"empty inbound member, no outbound", empty_members, "outbound configuration is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    auto config = c.config;
    const auto converted = try_into(std::move(config));
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(),
              (runtime::Status{runtime::StatusCode::invalid_argument, std::string(c.message)}));
  }
}

TEST(Conversion, SameIdsGiveTheSameNameWhateverElseDiffers) {
  auto a = try_into(vmess_to_socks(9, 10));
  auto b = try_into(socks_to_http(9, 10));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, b->name);
  EXPECT_EQ(a->user.email, b->user.email);
  EXPECT_NE(a->user, b->user);
}

}  // namespace
}  // namespace korvane::control
