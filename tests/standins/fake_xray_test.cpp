#include "support/fake_xray.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "raw_client.h"
#include "xray/proxy/http.pb.h"
#include "xray/proxy/socks.pb.h"
#include "xray/proxy/vmess.pb.h"

namespace korvane::testing {
namespace {

namespace command = ::xray::app::proxyman::command;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::xray::common::serial::TypedMessage;

const std::string kSocksTag = "in_socks";
const std::string kVmessTag = "in_vmess";

// Packs a message as Xray's pair of full type name and serialized bytes. The name is all that
// tells a reader how to parse the value, so a packed socks Account carries
// xray.proxy.socks.Account.
TypedMessage typed(const google::protobuf::Message& message) {
  TypedMessage t;
  t.set_type(message.GetDescriptor()->full_name());
  t.set_value(message.SerializeAsString());
  return t;
}

std::string add_inbound(const std::string& tag, bool socks) {
  command::AddInboundRequest request;
  request.mutable_inbound()->set_tag(tag);
  ::xray::proxy::socks::ServerConfig socks_settings;
  socks_settings.set_auth_type(::xray::proxy::socks::PASSWORD);
  if (socks) {
    *request.mutable_inbound()->mutable_proxy_settings() = typed(socks_settings);
  } else {
    // Only the type is set. Empty bytes parse as a message with default fields, so this is a
    // complete, if bare, vmess config.
    request.mutable_inbound()->mutable_proxy_settings()->set_type(
        "xray.proxy.vmess.inbound.Config");
  }
  return request.SerializeAsString();
}

std::string remove_by_tag(const std::string& tag) {
  command::RemoveInboundRequest request;  // the three removals share this shape
  // The bytes hold field numbers but no message name, so one builder serves inbounds, outbounds
  // and rules as long as each has its tag as the same string field.
  request.set_tag(tag);
  return request.SerializeAsString();
}

::xray::common::protocol::User user(const std::string& email, bool socks_account) {
  ::xray::common::protocol::User u;
  u.set_email(email);
  if (socks_account) {
    ::xray::proxy::socks::Account account;
    account.set_username("u");
    account.set_password("p");
    *u.mutable_account() = typed(account);
  } else {
    ::xray::proxy::vmess::Account account;
    account.set_id("b831381d-6324-4d53-ad4f-8cda48b30811");
    *u.mutable_account() = typed(account);
  }
  return u;
}

std::string add_user(const std::string& tag, const ::xray::common::protocol::User& u) {
  // The operation is nested as a typed message: its type name, not a field of the request, decides
  // whether the call adds or removes. remove_user fills the same request with the other operation.
  command::AddUserOperation operation;
  *operation.mutable_user() = u;
  command::AlterInboundRequest request;
  request.set_tag(tag);
  *request.mutable_operation() = typed(operation);
  return request.SerializeAsString();
}

std::string remove_user(const std::string& tag, const std::string& email) {
  command::RemoveUserOperation operation;
  operation.set_email(email);
  command::AlterInboundRequest request;
  request.set_tag(tag);
  *request.mutable_operation() = typed(operation);
  return request.SerializeAsString();
}

// An upstream outbound; with `with_account` false its one user has no account.
std::string add_outbound(const std::string& tag, bool http, bool with_account = true) {
  ::xray::proxy::socks::ClientConfig config;  // field 1 as in the http one
  auto* server = config.add_server();
  server->set_port(1080);
  auto* u = server->add_user();
  if (with_account) {
    ::xray::proxy::socks::Account account;
    account.set_username("up");
    account.set_password("secret");
    *u->mutable_account() = typed(account);
    // The bytes stay those of the socks message and only the name changes. This works while both
    // accounts number username and password alike.
    if (http) u->mutable_account()->set_type("xray.proxy.http.Account");
  }
  command::AddOutboundRequest request;
  request.mutable_outbound()->set_tag(tag);
  *request.mutable_outbound()->mutable_proxy_settings() = typed(config);
  if (http)
    request.mutable_outbound()->mutable_proxy_settings()->set_type("xray.proxy.http.ClientConfig");
  return request.SerializeAsString();
}

std::string add_rules(const std::vector<std::string>& rule_tags, bool append = true) {
  ::xray::app::router::Config config;
  for (const auto& rule_tag : rule_tags) {
    auto* rule = config.add_rule();
    // One string fills three roles: for a@k the rule matches user a@k, sends it to outbound a@k,
    // and is itself named a@k, the name that duplicates and removals go by.
    rule->set_tag(rule_tag);
    rule->add_user_email(rule_tag);
    rule->set_rule_tag(rule_tag);
  }
  ::xray::app::router::command::AddRuleRequest request;
  *request.mutable_config() = typed(config);
  request.set_should_append(append);
  return request.SerializeAsString();
}

std::string add_rule(const std::string& rule_tag, bool append = true) {
  return add_rules({rule_tag}, append);
}

std::string query_stats(const std::string& pattern, bool reset) {
  ::xray::app::stats::command::QueryStatsRequest request;
  request.set_pattern(pattern);
  request.set_reset(reset);
  return request.SerializeAsString();
}

RawResult call(const FakeXray& xray, std::string_view method, const std::string& request) {
  return raw_call(xray.endpoint(), std::string(method), request);
}

struct Step {
  const char* what;
  std::string_view method;
  std::string request;
  grpc::StatusCode code;
  std::string message;
};

void run_steps(const FakeXray& xray, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto result = call(xray, step.method, step.request);
    EXPECT_EQ(result.status.error_code(), step.code);
    EXPECT_EQ(result.status.error_message(), step.message);
    // A success carries exactly one reply message, even if empty, and a refusal none.
    EXPECT_EQ(result.messages.size(), result.status.ok() ? 1u : 0u);
  }
}

TEST(FakeXrayModel, AnswersAndRefusesAsXrayCoreDoes) {
  namespace m = xray_method;
  FakeXray xray;
  const auto ok = grpc::OK;
  // A plain Go error reaches a gRPC client as UNKNOWN, so the message text is what tells these
  // refusals apart.
  const auto refused = grpc::UNKNOWN;
  // The order matters, as steps need the state left before them. Duplicates go by tag alone: the
  // second in_socks request asks for a vmess inbound and is still refused. Users are kept per
  // inbound, so 1_2@k may exist in both. Removing something unknown is an error for inbounds and
  // users but OK for outbounds and rules.
  run_steps(
      xray,
      {
          {"socks inbound", m::add_inbound, add_inbound(kSocksTag, true), ok, ""},
          {"vmess inbound", m::add_inbound, add_inbound(kVmessTag, false), ok, ""},
          {"duplicate inbound", m::add_inbound, add_inbound(kSocksTag, false), refused,
           "existing tag found"},
          {"remove unknown inbound", m::remove_inbound, remove_by_tag("nope"), refused,
           "handler not found"},
          {"user", m::alter_inbound, add_user(kSocksTag, user("1_2@k", true)), ok, ""},
          {"same user again", m::alter_inbound, add_user(kSocksTag, user("1_2@k", true)), refused,
           "User 1_2@k already exists."},
          {"same e-mail elsewhere", m::alter_inbound, add_user(kVmessTag, user("1_2@k", false)), ok,
           ""},
          {"user without account", m::alter_inbound,
           add_user(kVmessTag, ::xray::common::protocol::User()), refused,
           "failed to parse user: Account is missing"},
          {"user on unknown inbound", m::alter_inbound, add_user("nope", user("a@k", true)),
           refused, "handler not found"},
          {"remove unknown user", m::alter_inbound, remove_user(kSocksTag, "3_4@k"), refused,
           "User 3_4@k not found."},
          {"remove user", m::alter_inbound, remove_user(kVmessTag, "1_2@k"), ok, ""},
          {"socks outbound", m::add_outbound, add_outbound("1_2@k", false), ok, ""},
          {"http outbound", m::add_outbound, add_outbound("5_6@k", true), ok, ""},
          {"duplicate outbound", m::add_outbound, add_outbound("1_2@k", true), refused,
           "existing tag found"},
          {"outbound user without account", m::add_outbound, add_outbound("7_8@k", false, false),
           refused, "failed to parse user: Account is missing"},
          {"remove unknown outbound", m::remove_outbound, remove_by_tag("nope"), ok, ""},
          {"remove outbound", m::remove_outbound, remove_by_tag("5_6@k"), ok, ""},
          {"rule", m::add_rule, add_rule("1_2@k"), ok, ""},
          {"duplicate rule", m::add_rule, add_rule("1_2@k"), refused, "duplicate ruleTag 1_2@k"},
          {"second rule", m::add_rule, add_rule("9_9@k"), ok, ""},
          {"remove unknown rule", m::remove_rule, remove_by_tag("nope"), ok, ""},
          {"remove rule", m::remove_rule, remove_by_tag("9_9@k"), ok, ""},
          {"undecodable request", m::add_inbound, undecodable_message(), grpc::INTERNAL,
           "grpc: error unmarshalling request"},
      });

  // What is left: 1_2@k was removed from in_vmess only, 5_6@k and 9_9@k were added and removed
  // again, and 7_8@k was refused and so never stored.
  EXPECT_THAT(xray.inbound_tags(), ElementsAre(kSocksTag, kVmessTag));
  EXPECT_THAT(xray.inbound_users(kSocksTag), ElementsAre("1_2@k"));
  EXPECT_THAT(xray.inbound_users(kVmessTag), IsEmpty());
  EXPECT_THAT(xray.outbound_tags(), ElementsAre("1_2@k"));
  EXPECT_THAT(xray.rule_tags(), ElementsAre("1_2@k"));
  auto stored = xray.inbound_user(kSocksTag, "1_2@k");
  ASSERT_TRUE(stored.has_value());
  auto account = unwrap_typed<::xray::proxy::socks::Account>(stored->account());
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->password(), "p");
}

TEST(FakeXrayModel, OptionsTurnOnStockRefusals) {
  namespace m = xray_method;
  // Both options are switched off in one instance. The vmess user must still go in, so
  // socks_manages_users affects the socks inbound alone.
  FakeXray xray({}, {.routing_configured = false, .socks_manages_users = false});
  run_steps(
      xray,
      {
          {"socks inbound", m::add_inbound, add_inbound(kSocksTag, true), grpc::OK, ""},
          {"vmess inbound", m::add_inbound, add_inbound(kVmessTag, false), grpc::OK, ""},
          {"socks user", m::alter_inbound, add_user(kSocksTag, user("a@k", true)), grpc::UNKNOWN,
           "proxy is not a UserManager"},
          {"vmess user", m::alter_inbound, add_user(kVmessTag, user("a@k", false)), grpc::OK, ""},
          {"rule", m::add_rule, add_rule("a@k"), grpc::UNKNOWN,
           "not enough information for making a decision"},
      });
  EXPECT_THAT(xray.inbound_users(kSocksTag), IsEmpty());
  EXPECT_THAT(xray.rule_tags(), IsEmpty());
}

TEST(FakeXrayModel, RulesKeepTheirOrderAndARefusedAddChangesNone) {
  namespace m = xray_method;
  FakeXray xray;
  const auto ok = grpc::OK;
  const auto refused = grpc::UNKNOWN;
  struct Case {
    const char* what;
    std::string_view method;
    std::string request;
    grpc::StatusCode code;
    std::string message;
    // The whole list in order, checked after each case; a refused case repeats the list of the one
    // before.
    std::vector<std::string> rules_after;
  };
  // Cases build on each other. An add is all or nothing: {e@k, a@k} fails on the held a@k, and e@k
  // is not kept either. b@k, added after its removal, goes to the end and not to its old place.
  // With append false, a@k is fine although it is held, since the old list goes.
  const Case cases[] = {
      {"two at once", m::add_rule, add_rules({"a@k", "b@k"}), ok, "", {"a@k", "b@k"}},
      {"appended", m::add_rule, add_rule("c@k"), ok, "", {"a@k", "b@k", "c@k"}},
      {"same tag twice in one request",
       m::add_rule,
       add_rules({"d@k", "d@k"}),
       refused,
       "duplicate ruleTag d@k",
       {"a@k", "b@k", "c@k"}},
      {"a new tag beside a held one",
       m::add_rule,
       add_rules({"e@k", "a@k"}),
       refused,
       "duplicate ruleTag a@k",
       {"a@k", "b@k", "c@k"}},
      {"removed from the middle", m::remove_rule, remove_by_tag("b@k"), ok, "", {"a@k", "c@k"}},
      {"a removed tag is free again", m::add_rule, add_rule("b@k"), ok, "", {"a@k", "c@k", "b@k"}},
      {"removed", m::remove_rule, remove_by_tag("c@k"), ok, "", {"a@k", "b@k"}},
      {"removed again: nothing to do",
       m::remove_rule,
       remove_by_tag("c@k"),
       ok,
       "",
       {"a@k", "b@k"}},
      {"not appended: replaces all",
       m::add_rule,
       add_rules({"x@k", "a@k"}, false),
       ok,
       "",
       {"x@k", "a@k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = call(xray, c.method, c.request);
    EXPECT_EQ(result.status.error_code(), c.code);
    EXPECT_EQ(result.status.error_message(), c.message);
    EXPECT_EQ(xray.rule_tags(), c.rules_after);
  }
  EXPECT_FALSE(xray.rule("b@k").has_value());
  ASSERT_TRUE(xray.rule("x@k").has_value());
  EXPECT_EQ(xray.rule("x@k")->tag(), "x@k");
  // Seeding goes by the same duplicate check: a@k is held, so false comes back and the list stays
  // as it was.
  EXPECT_FALSE(xray.seed_rule(*xray.rule("a@k")));
  EXPECT_THAT(xray.rule_tags(), ElementsAre("x@k", "a@k"));
}

TEST(FakeXrayObserver, SeesEveryAnsweredCallAndMayChangeTheStandIn) {
  namespace m = xray_method;
  FakeXray xray;
  const std::string counter = "outbound>>>1_2@k>>>traffic>>>uplink";
  xray.set_counter(counter, 7);
  std::mutex mu;
  std::vector<std::string> seen;
  xray.set_call_observer([&](std::string_view method) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(method);
    }
    if (method == m::query_stats) xray.set_counter(counter, 5);  // undoes the query's reset
  });

  EXPECT_TRUE(call(xray, m::add_inbound, add_inbound(kSocksTag, true)).status.ok());
  EXPECT_EQ(call(xray, m::add_inbound, add_inbound(kSocksTag, true)).status.error_message(),
            "existing tag found");
  const auto first = call(xray, m::query_stats, query_stats(">>>traffic>>>", true));
  ::xray::app::stats::command::QueryStatsResponse answer;
  ASSERT_EQ(first.messages.size(), 1u);
  ASSERT_TRUE(answer.ParseFromString(first.messages[0]));
  ASSERT_EQ(answer.stat_size(), 1);
  EXPECT_EQ(answer.stat(0).value(), 7);
  // The query answered 7 and reset the counter to 0, then the observer set 5. Reading 5 right
  // after the call also demands that the observer has run before the client gets its answer.
  EXPECT_EQ(xray.counters().at(counter), 5);
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, ElementsAre(m::add_inbound, m::add_inbound, m::query_stats));
  }

  xray.set_call_observer(nullptr);
  EXPECT_TRUE(call(xray, m::query_stats, query_stats(">>>traffic>>>", true)).status.ok());
  EXPECT_EQ(xray.counters().at(counter), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(FakeXrayStats, QueryReturnsMatchingCountersAndResetZeroesOnlyThose) {
  FakeXray xray;
  xray.set_counter("outbound>>>1_2@k>>>traffic>>>uplink", 100);
  xray.set_counter("outbound>>>1_2@k>>>traffic>>>downlink", -5);
  // -5 + 55 = 50, the value the first two queries below return: set_counter overwrites,
  // add_counter adds.
  xray.add_counter("outbound>>>1_2@k>>>traffic>>>downlink", 55);
  xray.set_counter("inbound>>>in_socks>>>traffic>>>uplink", 7);
  xray.set_counter("user>>>1_2@k>>>online", 3);

  auto stats_of = [](const RawResult& result) {
    std::map<std::string, std::int64_t> out;
    ::xray::app::stats::command::QueryStatsResponse response;
    EXPECT_EQ(result.messages.size(), 1u);
    if (!result.messages.empty()) {
      EXPECT_TRUE(response.ParseFromString(result.messages[0]));
    }
    // The map sorts by name, so the comparisons do not depend on the order of the stats in the
    // answer.
    for (const auto& s : response.stat()) out[s.name()] = s.value();
    return out;
  };
  using Counters = std::map<std::string, std::int64_t>;

  // The pattern may match anywhere in the name, so the online counter is found as well. Without
  // reset nothing changes, which is why the next query still sees 50 and 100.
  auto peek = stats_of(call(xray, xray_method::query_stats, query_stats("1_2@k", false)));
  EXPECT_EQ(peek, (Counters{{"outbound>>>1_2@k>>>traffic>>>downlink", 50},
                            {"outbound>>>1_2@k>>>traffic>>>uplink", 100},
                            {"user>>>1_2@k>>>online", 3}}));

  auto first = stats_of(call(xray, xray_method::query_stats, query_stats(">>>traffic>>>", true)));
  EXPECT_EQ(first, (Counters{{"inbound>>>in_socks>>>traffic>>>uplink", 7},
                             {"outbound>>>1_2@k>>>traffic>>>downlink", 50},
                             {"outbound>>>1_2@k>>>traffic>>>uplink", 100}}));
  // Reset counters stay in place at 0 and are not dropped. The online counter holds its 3, as its
  // name lacks >>>traffic>>>.
  EXPECT_EQ(xray.counters(), (Counters{{"inbound>>>in_socks>>>traffic>>>uplink", 0},
                                       {"outbound>>>1_2@k>>>traffic>>>downlink", 0},
                                       {"outbound>>>1_2@k>>>traffic>>>uplink", 0},
                                       {"user>>>1_2@k>>>online", 3}}));

  // After a reset the next query gives the growth since then: 9 and not 109.
  xray.add_counter("outbound>>>1_2@k>>>traffic>>>uplink", 9);
  auto second = stats_of(call(xray, xray_method::query_stats, query_stats(">>>traffic>>>", true)));
  EXPECT_EQ(second.at("outbound>>>1_2@k>>>traffic>>>uplink"), 9);
  EXPECT_EQ(second.at("outbound>>>1_2@k>>>traffic>>>downlink"), 0);
}

TEST(FakeXrayFaults, ScopedRefusalHitsOnlyItsSubjectAndOnlyNTimes) {
  FakeXray xray;
  // The subject is the outbound's tag here and the user's e-mail for alter_inbound. The one time
  // is used up only by a matching call, so a@k passing first leaves it for b@k. Without times, the
  // refusal holds until clear_faults.
  xray.refuse(xray_method::add_outbound, grpc::UNAVAILABLE, "busy", {.subject = "b@k", .times = 1});
  xray.refuse(xray_method::alter_inbound, grpc::UNKNOWN, "no users today", {.subject = "u@k"});
  namespace m = xray_method;
  run_steps(
      xray,
      {
          {"other tag", m::add_outbound, add_outbound("a@k", false), grpc::OK, ""},
          {"scoped tag", m::add_outbound, add_outbound("b@k", false), grpc::UNAVAILABLE, "busy"},
          {"scoped tag once only", m::add_outbound, add_outbound("b@k", false), grpc::OK, ""},
          {"inbound", m::add_inbound, add_inbound(kVmessTag, false), grpc::OK, ""},
          {"e-mail scope", m::alter_inbound, add_user(kVmessTag, user("u@k", false)), grpc::UNKNOWN,
           "no users today"},
          {"e-mail scope holds", m::alter_inbound, add_user(kVmessTag, user("u@k", false)),
           grpc::UNKNOWN, "no users today"},
          {"other e-mail", m::alter_inbound, add_user(kVmessTag, user("v@k", false)), grpc::OK, ""},
      });
  EXPECT_THAT(xray.outbound_tags(), ElementsAre("a@k", "b@k"));
  EXPECT_THAT(xray.inbound_users(kVmessTag), ElementsAre("v@k"));

  xray.clear_faults();
  EXPECT_TRUE(call(xray, m::alter_inbound, add_user(kVmessTag, user("u@k", false))).status.ok());
}

TEST(FakeXrayFaults, ReplyFaultsLeaveTheModelAlone) {
  struct Case {
    const char* name;
    XrayFault fault;
    grpc::StatusCode code;
    std::size_t messages;
  };
  const Case cases[] = {
      {"no message", ReplyNoMessage{}, grpc::OK, 0},
      {"oversized", ReplyOversized{}, grpc::OK, 1},
      {"undecodable", ReplyUndecodable{}, grpc::OK, 1},
      {"status", ReplyStatus{grpc::INTERNAL, "boom"}, grpc::INTERNAL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXray xray;
    xray.inject(xray_method::add_inbound, c.fault, {.times = 1});
    auto result = call(xray, xray_method::add_inbound, add_inbound(kSocksTag, true));
    EXPECT_EQ(result.status.error_code(), c.code);
    EXPECT_EQ(result.messages.size(), c.messages);
    EXPECT_THAT(xray.inbound_tags(), IsEmpty());
    // The fault is used up, so the same request now reaches the model. OK also proves that the
    // first try stored nothing, since a held tag would give "existing tag found".
    EXPECT_TRUE(call(xray, xray_method::add_inbound, add_inbound(kSocksTag, true)).status.ok());
  }
}

TEST(FakeXrayFaults, StalledCallIsAppliedWhenReleased) {
  FakeXray xray;
  xray.inject(xray_method::add_inbound, StallCall{}, {.times = 1});
  auto pending = std::async(std::launch::async, [&] {
    return call(xray, xray_method::add_inbound, add_inbound(kSocksTag, true));
  });
  // The call is recorded although it is still unanswered, so the test can wait here for its
  // arrival.
  ASSERT_TRUE(xray.wait_for_calls(xray_method::add_inbound, 1));
  EXPECT_EQ(xray.stalled_count(), 1u);
  EXPECT_THAT(xray.inbound_tags(), IsEmpty());
  // The change is made at release and not on arrival; the list was empty just above.
  EXPECT_EQ(xray.release_stalled(), 1u);
  EXPECT_TRUE(pending.get().status.ok());
  EXPECT_THAT(xray.inbound_tags(), ElementsAre(kSocksTag));
}

TEST(FakeXrayFaults, StalledCallCancelledByDropIsNeverApplied) {
  FakeXray xray;
  xray.inject(xray_method::add_inbound, StallCall{});
  auto pending = std::async(std::launch::async, [&] {
    return call(xray, xray_method::add_inbound, add_inbound(kSocksTag, true));
  });
  ASSERT_TRUE(xray.wait_for_calls(xray_method::add_inbound, 1));
  // Cuts the held call instead of releasing it: the client gets an error, nothing is left to
  // release, and the inbound must not turn up later.
  xray.drop_connections();
  EXPECT_FALSE(pending.get().status.ok());
  EXPECT_EQ(xray.release_stalled(), 0u);
  EXPECT_THAT(xray.inbound_tags(), IsEmpty());
}

// Each call's outcome is the seed's for its subject and its place among that subject's calls,
// however the subjects interleave; a refused call changes nothing.
TEST(FakeXrayFaults, RandomRefusalsFollowTheSeedPerSubject) {
  // At 300 per mille about 18 of the 60 calls in the loop are refused; the bounds after it only
  // rule out none and all.
  const RandomRefusal refusal{
      .seed = 77, .per_mille = 300, .status = {grpc::StatusCode::UNAVAILABLE, "dice"}};
  FakeXray xray;
  ASSERT_TRUE(call(xray, xray_method::add_inbound, add_inbound(kVmessTag, false)).status.ok());
  // Answered first, and not counted: the next call of the subject is its first one.
  xray.refuse(xray_method::alter_inbound, grpc::INTERNAL, "scripted",
              {.subject = "0@k", .times = 1});
  xray.refuse_at_random(refusal);
  EXPECT_EQ(
      call(xray, xray_method::alter_inbound, remove_user(kVmessTag, "0@k")).status.error_code(),
      grpc::INTERNAL);

  std::map<std::string, std::size_t> seen;
  std::set<std::string> held;
  std::size_t refused = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string email = fmt::format("{}@k", i % 3);
    // Each e-mail alternates between add and remove, so a call would succeed if not refused at
    // random. After a refusal held is unchanged and the same operation is tried again.
    const bool adding = !held.contains(email);
    // The call number goes up on refused calls too. With i = 0, 3, 6 the subject is 0@k and its
    // numbers are 0, 1, 2, whatever 1@k and 2@k do in between.
    const bool expect_refused = refused_at_random(refusal, email, seen[email]++);
    SCOPED_TRACE(fmt::format("call {}: {} {}", i, adding ? "add" : "remove", email));
    const auto result =
        call(xray, xray_method::alter_inbound,
             adding ? add_user(kVmessTag, user(email, false)) : remove_user(kVmessTag, email));
    if (expect_refused) {
      ++refused;
      EXPECT_EQ(result.status.error_code(), grpc::UNAVAILABLE);
      EXPECT_EQ(result.status.error_message(), "dice");
    } else {
      EXPECT_TRUE(result.status.ok()) << result.status.error_message();
      if (adding) {
        held.insert(email);
      } else {
        held.erase(email);
      }
    }
    const auto users = xray.inbound_users(kVmessTag);
    EXPECT_EQ(std::set<std::string>(users.begin(), users.end()), held);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, 60u);
  // Only random refusals are counted, under the method's name; the scripted INTERNAL above is not
  // among them.
  EXPECT_EQ(
      xray.refused_at_random_counts(),
      (std::map<std::string, std::size_t>{{std::string(xray_method::alter_inbound), refused}}));

  // Starting again counts from 0 again; stopping refuses nothing.
  const std::string first = "fresh@k";
  xray.refuse_at_random(refusal);
  const bool first_refused = refused_at_random(refusal, first, 0);
  // Removing an unknown outbound is OK for the model, so an error here can only be the random
  // refusal.
  EXPECT_EQ(call(xray, xray_method::remove_outbound, remove_by_tag(first)).status.ok(),
            !first_refused);
  xray.stop_refusing_at_random();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(call(xray, xray_method::remove_outbound, remove_by_tag(first)).status.ok());
  }
}

TEST(FakeXrayRecording, CallsKeepTheirBytesAndDecode) {
  FakeXray xray;
  const auto request = add_rule("r@k");
  call(xray, xray_method::add_rule, request);
  auto calls = xray.calls(xray_method::add_rule);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, request);
  EXPECT_THAT(calls[0].metadata, IsEmpty());
  auto decoded = decode_request<::xray::app::router::command::AddRuleRequest>(calls[0]);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->should_append());
  // The config is a typed message inside the request, so it takes a second unpacking step after
  // decode_request.
  auto config = unwrap_typed<::xray::app::router::Config>(decoded->config());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->rule(0).rule_tag(), "r@k");
  // a typed message under another name does not unwrap
  EXPECT_FALSE(unwrap_typed<::xray::proxy::socks::Account>(decoded->config()).has_value());
}

}  // namespace
}  // namespace korvane::testing
