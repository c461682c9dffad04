#include "repository/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::repository {
namespace {

using credential::Socks;
using credential::Vmess;

struct UserCase {
  InboundUser user;
  std::string_view log_form;
};

TEST(Records, InboundUserLogForm) {
  const UserCase cases[] = {
      {{Socks{"alice", "pa55"}, 0, "u1"},
       R"(InboundUser { credential: Socks("alice", ***), level: 0, email: "u1" })"},
      {{Vmess{"0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60"}, 0, "u1"},
       R"(InboundUser { credential: Vmess(***), level: 0, email: "u1" })"},
      {{Socks{"alice", ""}, 0, "u1"},
       R"(InboundUser { credential: Socks("alice", ***), level: 0, email: "u1" })"},
      {{Vmess{""}, 4294967295u, "42_7@korvane.internal"},
       R"(InboundUser { credential: Vmess(***), level: 4294967295, email: "42_7@korvane.internal" })"},
      {{Socks{"al\"ice", "x"}, 3, "a\\b"},
       R"(InboundUser { credential: Socks("al\"ice", ***), level: 3, email: "a\\b" })"},
      {{Socks{"line\nfeed\ttab\rcr", "x"}, 0, std::string("nul\0", 4)},
       R"(InboundUser { credential: Socks("line\nfeed\ttab\rcr", ***), level: 0, email: "nul\0" })"},
      {{Socks{"bell\x07"
              "del\x7f",
              "x"},
        0, "caf\xc3\xa9"},
       "InboundUser { credential: Socks(\"bell\\u{7}del\\u{7f}\", ***), level: 0, email: "
       "\"caf\xc3\xa9\" }"},
      {{Socks{"", ""}, 0, ""},
       R"(InboundUser { credential: Socks("", ***), level: 0, email: "" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.log_form));
    EXPECT_EQ(fmt::format("{}", c.user), c.log_form);
    const std::string credential_form = fmt::format("{}", c.user.credential);
    EXPECT_TRUE(c.log_form.starts_with("InboundUser { credential: " + credential_form + ", "))
        << credential_form;
  }
}

TEST(Records, OutboundProtocolLogForm) {
  const struct {
    OutboundProtocol protocol;
    std::string_view log_form;
  } cases[] = {
      {outbound::Socks{"192.0.2.10", 1080, "bob", "secret"},
       R"(Socks("192.0.2.10", 1080, Some("bob"), Some(***)))"},
      {outbound::Http{"192.0.2.20", 3128, std::nullopt, std::nullopt},
       R"(Http("192.0.2.20", 3128, None, None))"},
      {outbound::Direct{}, "Direct"},
      {outbound::Socks{"proxy.example", 70000, "bob", std::nullopt},
       R"(Socks("proxy.example", 70000, Some("bob"), None))"},
      {outbound::Http{"", 0, "", ""}, R"(Http("", 0, Some(""), Some(***)))"},
      {outbound::Http{"h", 1, std::nullopt, "pw"}, R"(Http("h", 1, None, Some(***)))"},
      {outbound::Socks{"a\nb", 1, "q\"u", std::nullopt}, R"(Socks("a\nb", 1, Some("q\"u"), None))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.log_form));
    EXPECT_EQ(fmt::format("{}", c.protocol), c.log_form);
  }
}

TEST(Records, LogFormNeverCarriesACredentialOrALineBreak) {
  const std::string secret = "s3cr3t-v4lue\n\"";
  const InboundUser users[] = {
      {Socks{"alice", secret}, 0, "u1"},
      {Vmess{secret}, 0, "u1"},
  };
  const OutboundProtocol upstreams[] = {
      outbound::Socks{"192.0.2.10", 1080, "bob", secret},
      outbound::Http{"192.0.2.10", 1080, std::nullopt, secret},
  };
  std::vector<std::string> forms;
  for (const auto& user : users) {
    forms.push_back(fmt::format("{}", user));
    forms.push_back(fmt::format("{}", user.credential));
  }
  for (const auto& upstream : upstreams) forms.push_back(fmt::format("{}", upstream));
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(form.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(form.find('\n'), std::string::npos);
  }
}

TEST(Records, InboundUserEquality) {
  const InboundUser base{Vmess{"0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60"}, 0, "u1"};
  const struct {
    std::string_view what;
    InboundUser other;
    bool equal;
  } cases[] = {
      {"same fields", base, true},
      {"level differs", {base.credential, 1, "u1"}, false},
      {"email differs", {base.credential, 0, "u2"}, false},
      {"id differs in letter case",
       {Vmess{"0F6C1D4E-7A55-4CDE-9D3A-1B2C3D4E5F60"}, 0, "u1"},
       false},
      {"other credential kind",
       {Socks{"0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60", ""}, 0, "u1"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    EXPECT_EQ(base == c.other, c.equal);
    EXPECT_EQ(c.other == base, c.equal);
  }
}

TEST(Records, CredentialEquality) {
  const struct {
    InboundUserCredential a, b;
    bool equal;
  } cases[] = {
      {Socks{"alice", "pw"}, Socks{"alice", "pw"}, true},
      {Socks{"alice", "pw"}, Socks{"alice", "pW"}, false},
      {Socks{"alice", "pw"}, Socks{"alice ", "pw"}, false},
      {Socks{"", ""}, Vmess{""}, false},
      {Vmess{"x"}, Vmess{"x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

TEST(Records, OutboundProtocolEquality) {
  const outbound::Socks socks{"192.0.2.10", 1080, "bob", "pw"};
  const struct {
    std::string_view what;
    OutboundProtocol a, b;
    bool equal;
  } cases[] = {
      {"same socks", socks, socks, true},
      {"socks and http with the same fields", socks,
       outbound::Http{socks.address, socks.port, socks.username, socks.password}, false},
      {"two direct", outbound::Direct{}, outbound::Direct{}, true},
      {"direct and socks", outbound::Direct{}, socks, false},
      {"address differs", socks, outbound::Socks{"192.0.2.11", 1080, "bob", "pw"}, false},
      {"address not normalised", outbound::Socks{"Example.com", 1, {}, {}},
       outbound::Socks{"example.com", 1, {}, {}}, false},
      {"port differs", socks, outbound::Socks{"192.0.2.10", 1081, "bob", "pw"}, false},
      {"username absent vs empty", outbound::Http{"h", 1, std::nullopt, {}},
       outbound::Http{"h", 1, "", {}}, false},
      {"password absent vs empty", outbound::Http{"h", 1, {}, std::nullopt},
       outbound::Http{"h", 1, {}, ""}, false},
      {"both absent", outbound::Http{"h", 1, {}, {}}, outbound::Http{"h", 1, {}, {}}, true},
      {"password differs", socks, outbound::Socks{"192.0.2.10", 1080, "bob", "px"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(Records, InboundTagFollowsTheCredentialKind) {
  EXPECT_EQ(inbound_tag_for(Vmess{"id"}), "korvn_agent_inbound_vmess");
  EXPECT_EQ(inbound_tag_for(Socks{"u", "p"}), "korvn_agent_inbound_socks5");
}

}  // namespace
}  // namespace korvane::repository
