// The outbound repository against the stand-in Xray-core: the proxy settings it builds, byte for
// byte, and every outcome of each operation: the error, what reached Xray-core, and the record.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repository/fixture.h"
#include "repository/instance_name.h"
#include "repository/outbound.h"

namespace korvane::repository {
namespace {

using namespace test;
using runtime::Result;

const std::string n1 = instance_name(1, 1);
const std::string n2 = instance_name(1, 2);

OutboundProtocol socks_upstream(std::optional<std::string> username = "bob",
                                std::optional<std::string> password = "pw") {
  return outbound::Socks{"192.0.2.10", 1080, std::move(username), std::move(password)};
}

OutboundProtocol http_upstream(std::optional<std::string> username = "bob",
                               std::optional<std::string> password = "pw") {
  return outbound::Http{"192.0.2.20", 3128, std::move(username), std::move(password)};
}

using Snapshot = std::map<std::string, OutboundProtocol>;

Snapshot snapshot(const OutboundRepository& repository) {
  Snapshot state;
  for (const auto& [tag, outbound] : repository.outbounds()) {
    EXPECT_EQ(outbound.tag, tag);
    state.emplace(tag, outbound.protocol);
  }
  return state;
}

// Xray-core holds exactly the recorded outbounds, each with the settings built from its record.
void expect_record_matches_xray(const OutboundRepository& repository, const FakeXray& xray) {
  std::vector<std::string> tags;
  for (const auto& [tag, outbound] : repository.outbounds()) {
    tags.push_back(tag);
    const auto there = xray.outbound(tag);
    ASSERT_TRUE(there) << tag;
    EXPECT_EQ(there->proxy_settings().SerializeAsString(),
              OutboundRepository::create_proxy_settings(outbound.protocol).SerializeAsString())
        << tag;
  }
  std::ranges::sort(tags);
  EXPECT_EQ(xray.outbound_tags(), tags);
}

using Case = OutcomeCase<OutboundRepository, Snapshot>;

// Each case starts from a fresh stand-in and a repository with a SOCKS5 upstream under n1 and a
// direct outbound under n2.
void run_cases(const std::vector<Case>& cases) {
  const OutcomeFixture<OutboundRepository, xray::HandlerServiceClient, Snapshot> fixture{
      .seed =
          [](OutboundRepository& repository) {
            ASSERT_TRUE(run(repository.create_outbound(n1, socks_upstream())));
            ASSERT_TRUE(run(repository.create_outbound(n2, outbound::Direct{})));
          },
      .snapshot = snapshot,
      .expect_record_matches_xray = expect_record_matches_xray,
  };
  fixture.run(cases);
}

TEST(OutboundSettings, ProxySettingsBytes) {
  struct Row {
    const char* name;
    OutboundProtocol protocol;
    std::string type;
    std::string value;
  };
  const Row rows[] = {
      {"direct", outbound::Direct{}, "xray.proxy.freedom.Config", ""},
      // The endpoint's one user carries the account only with both user name and password.
      {"socks, user name and password", socks_upstream("bob", "pw"),
       "xray.proxy.socks.ClientConfig",
       "0a 39 0a 06 0a 04 c0 00 02 0a 10 b8 08 1a 2c 12 03 'bob' "
       "1a 25 0a 18 'xray.proxy.socks.Account' 12 09 0a 03 'bob' 12 02 'pw'"},
      {"socks, user name only: no user", socks_upstream("bob", std::nullopt),
       "xray.proxy.socks.ClientConfig", "0a 0b 0a 06 0a 04 c0 00 02 0a 10 b8 08"},
      {"socks, password only: no user, the password not sent", socks_upstream(std::nullopt, "pw"),
       "xray.proxy.socks.ClientConfig", "0a 0b 0a 06 0a 04 c0 00 02 0a 10 b8 08"},
      {"socks, neither: no user", socks_upstream(std::nullopt, std::nullopt),
       "xray.proxy.socks.ClientConfig", "0a 0b 0a 06 0a 04 c0 00 02 0a 10 b8 08"},
      {"http, user name and password", http_upstream("bob", "pw"), "xray.proxy.http.ClientConfig",
       "0a 38 0a 06 0a 04 c0 00 02 14 10 b8 18 1a 2b 12 03 'bob' "
       "1a 24 0a 17 'xray.proxy.http.Account' 12 09 0a 03 'bob' 12 02 'pw'"},
      {"http, user name only: no user", http_upstream("bob", std::nullopt),
       "xray.proxy.http.ClientConfig", "0a 0b 0a 06 0a 04 c0 00 02 14 10 b8 18"},
      {"http, password only: no user", http_upstream(std::nullopt, "pw"),
       "xray.proxy.http.ClientConfig", "0a 0b 0a 06 0a 04 c0 00 02 14 10 b8 18"},
      {"http, neither: no user", http_upstream(std::nullopt, std::nullopt),
       "xray.proxy.http.ClientConfig", "0a 0b 0a 06 0a 04 c0 00 02 14 10 b8 18"},
      {"http, both present and empty: an account without fields", http_upstream("", ""),
       "xray.proxy.http.ClientConfig",
       "0a 28 0a 06 0a 04 c0 00 02 14 10 b8 18 1a 1b 1a 19 0a 17 'xray.proxy.http.Account'"},
      {"a host name is sent as a domain, unchanged",
       outbound::Socks{"proxy.example", 65535, std::nullopt, std::nullopt},
       "xray.proxy.socks.ClientConfig", "0a 15 0a 0f 12 0d 'proxy.example' 10 ff ff 03"},
      {"an empty host and port 0", outbound::Http{"", 0, std::nullopt, std::nullopt},
       "xray.proxy.http.ClientConfig", "0a 04 0a 02 12 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto typed = OutboundRepository::create_proxy_settings(row.protocol);
    EXPECT_EQ(typed.type(), row.type);
    EXPECT_EQ(hex(typed.value()), hex(wire(row.value)));
  }
}

TEST(OutboundRequests, AddOutboundCarriesTheTagAndTheSettingsOnly) {
  FakeXray xray;
  OutboundRepository repository(connect<xray::HandlerServiceClient>(xray.endpoint()));
  ASSERT_TRUE(run(repository.create_outbound(n2, outbound::Direct{})));
  ASSERT_TRUE(run(repository.delete_outbound(n2)));
  const auto calls = xray.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, method::add_outbound);
  EXPECT_EQ(
      hex(calls[0].request),
      hex(wire("0a 33 0a 14 '1_2@korvane.internal' 1a 1b 0a 19 'xray.proxy.freedom.Config'")));
  EXPECT_EQ(calls[1].method, method::remove_outbound);
  EXPECT_EQ(hex(calls[1].request), hex(wire("0a 14 '1_2@korvane.internal'")));
}

TEST(OutboundRepositoryOutcomes, CreateOutbound) {
  run_cases({
      {"a present tag keeps its stored protocol",
       {},
       [](OutboundRepository& r) { return r.create_outbound(n1, http_upstream()); },
       "Outbound already exists",
       {},
       {}},
      {"AddOutbound refused",
       refuse(method::add_outbound, "existing tag found"),
       [](OutboundRepository& r) {
         return r.create_outbound(instance_name(2, 3), http_upstream());
       },
       status_error_text(StatusCode::unknown, "existing tag found"),
       {method::add_outbound},
       {}},
      {"created",
       {},
       [](OutboundRepository& r) {
         return r.create_outbound(instance_name(2, 3), http_upstream());
       },
       std::nullopt,
       {method::add_outbound},
       [](Snapshot& s) { s.emplace(instance_name(2, 3), http_upstream()); }},
  });
}

TEST(OutboundRepositoryOutcomes, DeleteOutbound) {
  run_cases({
      {"absent tag",
       {},
       [](OutboundRepository& r) { return r.delete_outbound("other"); },
       "Outbound does not exist",
       {},
       {}},
      {"RemoveOutbound refused: the outbound stays",
       refuse(method::remove_outbound, "busy"),
       [](OutboundRepository& r) { return r.delete_outbound(n1); },
       "Failed to delete outbound 1_1@korvane.internal: " +
           status_error_text(StatusCode::unknown, "busy"),
       {method::remove_outbound},
       {}},
      {"deleted",
       {},
       [](OutboundRepository& r) { return r.delete_outbound(n1); },
       std::nullopt,
       {method::remove_outbound},
       [](Snapshot& s) { s.erase(n1); }},
  });
}

TEST(OutboundRepositoryOutcomes, UpdateOutbound) {
  const std::vector<std::string_view> replacement = {method::remove_outbound, method::add_outbound};
  const auto becomes = [](std::string tag, OutboundProtocol protocol) {
    return [tag, protocol](Snapshot& s) { s.insert_or_assign(tag, protocol); };
  };
  run_cases({
      {"absent tag",
       {},
       [](OutboundRepository& r) { return r.update_outbound("other", socks_upstream()); },
       "Outbound dose not exist",
       {},
       {}},
      {"equal protocol: nothing sent",
       {},
       [](OutboundRepository& r) { return r.update_outbound(n1, socks_upstream()); },
       std::nullopt,
       {},
       {}},
      {"direct over direct: nothing sent",
       {},
       [](OutboundRepository& r) { return r.update_outbound(n2, outbound::Direct{}); },
       std::nullopt,
       {},
       {}},
      {"only the password changed",
       {},
       [](OutboundRepository& r) { return r.update_outbound(n1, socks_upstream("bob", "pw2")); },
       std::nullopt,
       replacement,
       becomes(n1, socks_upstream("bob", "pw2"))},
      {"the password dropped",
       {},
       [](OutboundRepository& r) {
         return r.update_outbound(n1, socks_upstream("bob", std::nullopt));
       },
       std::nullopt,
       replacement,
       becomes(n1, socks_upstream("bob", std::nullopt))},
      {"socks to http with the same fields",
       {},
       [](OutboundRepository& r) {
         return r.update_outbound(n1, outbound::Http{"192.0.2.10", 1080, "bob", "pw"});
       },
       std::nullopt,
       replacement,
       becomes(n1, outbound::Http{"192.0.2.10", 1080, "bob", "pw"})},
      {"direct to an upstream",
       {},
       [](OutboundRepository& r) { return r.update_outbound(n2, http_upstream()); },
       std::nullopt,
       replacement,
       becomes(n2, http_upstream())},
      {"the deletion refused: the old outbound stays, no creation",
       refuse(method::remove_outbound, "busy"),
       [](OutboundRepository& r) { return r.update_outbound(n1, http_upstream()); },
       "Failed to delete outbound 1_1@korvane.internal: " +
           status_error_text(StatusCode::unknown, "busy"),
       {method::remove_outbound},
       {}},
      {"the creation refused: the tag is gone, the error is the bare status",
       refuse(method::add_outbound, "refused"),
       [](OutboundRepository& r) { return r.update_outbound(n1, http_upstream()); },
       status_error_text(StatusCode::unknown, "refused"), replacement,
       [](Snapshot& s) { s.erase(n1); }},
  });
}

TEST(OutboundRepositoryOutcomes, AfterAHalfFailedReplacementTheTagIsSimplyAbsent) {
  FakeXray xray;
  OutboundRepository repository(connect<xray::HandlerServiceClient>(xray.endpoint()));
  ASSERT_TRUE(run(repository.create_outbound(n1, socks_upstream())));
  xray.refuse(method::add_outbound, grpc::StatusCode::UNKNOWN, "refused", {.times = 1});
  ASSERT_FALSE(run(repository.update_outbound(n1, http_upstream())));
  EXPECT_EQ(error_of(run(repository.update_outbound(n1, http_upstream()))),
            "Outbound dose not exist");
  EXPECT_EQ(error_of(run(repository.delete_outbound(n1))), "Outbound does not exist");
  EXPECT_EQ(error_of(run(repository.create_outbound(n1, http_upstream()))), std::nullopt);
  EXPECT_EQ(snapshot(repository), (Snapshot{{n1, http_upstream()}}));
  expect_record_matches_xray(repository, xray);
}

}  // namespace
}  // namespace korvane::repository
