// The router repository against the stand-in Xray-core: the AddRule request byte for byte, and
// every outcome of each operation: the error, what reached Xray-core, and the record after.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repository/fixture.h"
#include "repository/instance_name.h"
#include "repository/router.h"

namespace korvane::repository {
namespace {

using namespace test;
using runtime::Result;

const std::string n1 = instance_name(12, 34);
const std::string n2 = instance_name(12, 35);

using Snapshot = std::map<std::string, InternalRouter>;

Snapshot snapshot(const RouterRepository& repository) {
  return Snapshot(repository.routers().begin(), repository.routers().end());
}

InternalRouter rule_of(const std::string& name) { return {name, name, name}; }

// Xray-core holds exactly the recorded rules.
void expect_record_matches_xray(const RouterRepository& repository, const FakeXray& xray) {
  std::vector<std::string> tags;
  for (const auto& [tag, router] : snapshot(repository)) tags.push_back(tag);
  EXPECT_EQ(xray.rule_tags(), tags);
}

using Case = OutcomeCase<RouterRepository, Snapshot>;

// Each case starts from a fresh stand-in and a repository holding the rule of n1.
void run_cases(const std::vector<Case>& cases) {
  const OutcomeFixture<RouterRepository, xray::RoutingServiceClient, Snapshot> fixture{
      .seed =
          [](RouterRepository& repository) {
            ASSERT_TRUE(run(repository.set_outbound_for_user(n1, n1, n1)));
          },
      .snapshot = snapshot,
      .expect_record_matches_xray = expect_record_matches_xray,
  };
  fixture.run(cases);
}

TEST(RouterRequests, AddRuleAndRemoveRuleBytes) {
  struct Row {
    const char* name;
    std::string rule_tag, user_email, outbound_tag;
    std::string add_rule, remove_rule;
  };
  const Row rows[] = {
      // Distinct texts show which field carries which: 1 the outbound, 7 the e-mail, 18 the tag.
      {"three texts", "r", "e", "o",
       "0a 26 0a 16 'xray.app.router.Config' 12 0c 12 0a 0a 01 'o' 3a 01 'e' 92 01 01 'r' 10 01",
       "0a 01 'r'"},
      {"an instance name in all three", n1, n1, n1,
       "0a 65 0a 16 'xray.app.router.Config' 12 4b 12 49 0a 16 '12_34@korvane.internal' "
       "3a 16 '12_34@korvane.internal' 92 01 16 '12_34@korvane.internal' 10 01",
       "0a 16 '12_34@korvane.internal'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeXray xray;
    RouterRepository repository(connect<xray::RoutingServiceClient>(xray.endpoint()));
    ASSERT_TRUE(
        run(repository.set_outbound_for_user(row.rule_tag, row.user_email, row.outbound_tag)));
    EXPECT_EQ(snapshot(repository),
              (Snapshot{{row.rule_tag, {row.rule_tag, row.user_email, row.outbound_tag}}}));
    ASSERT_TRUE(run(repository.delete_router(row.rule_tag)));
    const auto calls = xray.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, method::add_rule);
    EXPECT_EQ(hex(calls[0].request), hex(wire(row.add_rule)));
    EXPECT_EQ(calls[1].method, method::remove_rule);
    EXPECT_EQ(hex(calls[1].request), hex(wire(row.remove_rule)));
  }
}

TEST(RouterRepositoryOutcomes, SetOutboundForUser) {
  run_cases({
      {"a recorded rule tag, even with another e-mail and outbound",
       {},
       [](RouterRepository& r) { return r.set_outbound_for_user(n1, n2, n2); },
       "Router already exists",
       {},
       {}},
      {"AddRule refused",
       refuse(method::add_rule, "not enough information for making a decision"),
       [](RouterRepository& r) { return r.set_outbound_for_user(n2, n2, n2); },
       status_error_text(StatusCode::unknown, "not enough information for making a decision"),
       {method::add_rule},
       {}},
      {"added",
       {},
       [](RouterRepository& r) { return r.set_outbound_for_user(n2, n2, n2); },
       std::nullopt,
       {method::add_rule},
       [](Snapshot& s) { s.emplace(n2, rule_of(n2)); }},
  });
}

TEST(RouterRepositoryOutcomes, DeleteRouter) {
  run_cases({
      {"absent rule tag",
       {},
       [](RouterRepository& r) { return r.delete_router(n2); },
       "Router dose not exists",
       {},
       {}},
      {"RemoveRule refused: the rule stays",
       refuse(method::remove_rule, "busy"),
       [](RouterRepository& r) { return r.delete_router(n1); },
       "Failed to delete rule 12_34@korvane.internal: " +
           status_error_text(StatusCode::unknown, "busy"),
       {method::remove_rule},
       {}},
      {"deleted",
       {},
       [](RouterRepository& r) { return r.delete_router(n1); },
       std::nullopt,
       {method::remove_rule},
       [](Snapshot& s) { s.erase(n1); }},
  });
}

TEST(RouterRepositoryOutcomes, AClosedChannelIsWrappedLikeARefusal) {
  FakeXray xray;
  auto gate = std::make_shared<runtime::CallGate>();
  RouterRepository repository(connect<xray::RoutingServiceClient>(xray.endpoint(), gate));
  ASSERT_TRUE(run(repository.set_outbound_for_user(n1, n1, n1)));
  gate->close();
  const auto deleted = run(repository.delete_router(n1));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message,
            "Failed to delete rule 12_34@korvane.internal: " +
                status_error_text(StatusCode::unknown, "Service was not ready: channel is closed"));
  EXPECT_EQ(deleted.error().code, StatusCode::unknown);
  EXPECT_EQ(snapshot(repository), (Snapshot{{n1, rule_of(n1)}}));
  EXPECT_EQ(xray.calls(method::remove_rule).size(), 0u);
}

TEST(RouterRepositoryOutcomes, ARuleTagIsFreeAgainAfterARefusalOrADeletion) {
  FakeXray xray;
  RouterRepository repository(connect<xray::RoutingServiceClient>(xray.endpoint()));
  xray.refuse(method::add_rule, grpc::StatusCode::UNKNOWN, "refused", {.times = 1});
  ASSERT_FALSE(run(repository.set_outbound_for_user(n1, n1, n1)));
  EXPECT_TRUE(repository.routers().empty());
  EXPECT_EQ(error_of(run(repository.set_outbound_for_user(n1, n1, n1))), std::nullopt);
  EXPECT_EQ(error_of(run(repository.delete_router(n1))), std::nullopt);
  EXPECT_EQ(error_of(run(repository.set_outbound_for_user(n1, n1, n2))), std::nullopt);
  EXPECT_EQ(snapshot(repository), (Snapshot{{n1, {n1, n1, n2}}}));
  EXPECT_EQ(xray.calls(method::add_rule).size(), 3u);
  EXPECT_EQ(xray.rule_tags(), std::vector<std::string>{n1});
}

}  // namespace
}  // namespace korvane::repository
