// Streamed updates, one case per agent run. With one update task at a time the updates apply
// strictly in stream order, so a last update without configuration marks the end of a case:
// once its ERROR line is written, every update before it has been applied.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "e2e/node_fixture.h"

namespace korvane::e2e {
namespace {

struct Expected {
  std::string level;
  std::string text;
  bool prefix = false;  // the record's message starts with `text` (a status's details follow)
};

Expected info(std::string text) { return {"INFO", std::move(text)}; }
Expected error(std::string text) { return {"ERROR", std::move(text)}; }
Expected error_starting(std::string text) { return {"ERROR", std::move(text), true}; }

std::vector<Expected> infos(const std::vector<std::string>& lines) {
  std::vector<Expected> out;
  for (const auto& line : lines) out.push_back(info(line));
  return out;
}

std::vector<Expected> operator+(std::vector<Expected> head, const std::vector<Expected>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
std::vector<Expected> operator+(std::vector<Expected> head, Expected tail) {
  head.push_back(std::move(tail));
  return head;
}

const std::string kMissing = "Failed to get proxy instance configuration: None";

struct UpdateCase {
  const char* name;
  std::function<void(testing::FakeXray&)> faults;
  std::vector<inbound::ProxyInstanceUpdateResponse> updates;
  std::vector<std::string> xray_calls;  // in this order
  std::vector<Expected> log;            // the records the updates write, in this order
  friend void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }
};

class Updates : public NodeTest, public ::testing::WithParamInterface<UpdateCase> {
 protected:
  Updates() {
    config_.spawn_limit = 1;
    secrets_.push_back("alice-new-pw");
    secrets_.push_back("carol-pw-K9");
  }
};

TEST_P(Updates, ApplyAsTheTypeSays) {
  const auto& param = GetParam();
  ASSERT_TRUE(start_and_wait_running());
  if (param.faults) param.faults(*xray_);
  const std::size_t mark = xray_call_count();
  const std::size_t records_before = log().size();
  std::size_t missing = 0;
  for (const auto& expected : param.log) missing += expected.text == kMissing;

  for (const auto& update : param.updates) ASSERT_TRUE(control_->push_update(update));
  ASSERT_TRUE(control_->push_update(update_of(kCreate, std::nullopt)));
  ASSERT_TRUE(wait_for_message(kMissing, missing + 1));

  EXPECT_EQ(xray_calls(mark), param.xray_calls);
  auto records = log();
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records_before));
  ASSERT_FALSE(records.empty());
  records.pop_back();  // the end marker
  ASSERT_EQ(records.size(), param.log.size()) << "got " << [&] {
    std::string all;
    for (const auto& r : records) all += "\n  " + r.level + " " + r.message;
    return all;
  }();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& want = param.log[i];
    EXPECT_EQ(records[i].level, want.level) << records[i].message;
    EXPECT_EQ(records[i].target, "korvane_agent");
    if (want.prefix) {
      EXPECT_TRUE(records[i].message.starts_with(want.text))
          << records[i].message << "\n  does not start with\n"
          << want.text;
    } else {
      EXPECT_EQ(records[i].message, want.text);
    }
  }

  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  expect_no_secrets();
  expect_well_formed_log();
}

const std::string a = Instances::a_name();
const std::string b = Instances::b_name();
const std::string c = name_of(13, 103);
const std::string other_uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

const auto a_lines = infos(instance_lines(a, "Socks(\"alice\", ***)",
                                          "Socks(\"192.0.2.10\", 1080, Some(\"bob\"), Some(***))"));
const auto b_lines =
    infos(instance_lines(b, "Vmess(***)", "Http(\"proxy.example.net\", 3128, None, None)"));
const auto c_lines =
    infos(instance_lines(c, "Socks(\"carol\", ***)", "Socks(\"203.0.113.5\", 1080, None, None)"));

inbound::ProxyInstanceConfiguration instance_c() {
  return socks_instance(13, 103, "carol", "carol-pw-K9", {"203.0.113.5", 1080, {}, {}});
}

// Instance A as a VMess user: the same name, the other inbound.
inbound::ProxyInstanceConfiguration a_as_vmess() {
  return vmess_instance(11, 101, other_uuid,
                        {"192.0.2.10", 1080, "bob", std::string(Instances::bob_password)});
}
const auto a_as_vmess_lines =
    infos(instance_lines(a, "Vmess(***)", "Http(\"192.0.2.10\", 1080, Some(\"bob\"), Some(***))"));

inbound::ProxyInstanceConfiguration changed_a() {
  return socks_instance(11, 101, "alice", "alice-new-pw", {"192.0.2.11", 1080, {}, {}});
}

std::string unknown_status(std::string_view message) {
  return fmt::format("status: Unknown, message: \"{}\"", message);
}

std::vector<UpdateCase> update_cases() {
  using testing::xray_method::add_outbound;
  using testing::xray_method::add_rule;
  using testing::xray_method::remove_rule;
  return {
      {"missing_configuration", {}, {update_of(kDelete, std::nullopt)}, {}, {error(kMissing)}},
      {"empty_configuration",
       {},
       {update_of(kCreate, inbound::ProxyInstanceConfiguration{})},
       {},
       {error_starting("Failed to parse proxy instance configuration: status: InvalidArgument, "
                       "message: \"inbound configuration is required\"")}},
      {"unknown_type_3",
       {},
       {update_of(3, Instances::a())},
       {},
       a_lines + error("unknown update type: None")},
      {"unknown_type_negative",
       {},
       {update_of(-1, Instances::a())},
       {},
       a_lines + error("unknown update type: None")},
      {"create_over_an_existing_user",
       {},
       {update_of(kCreate, Instances::a())},
       {},
       a_lines + error("Failed to add inbound user " + a + ": User already exists")},
      {"create_over_an_existing_rule",
       [](testing::FakeXray& xray) {
         xray.refuse(remove_rule, grpc::StatusCode::UNKNOWN, "rule store locked",
                     {.subject = a, .times = 1});
       },
       {update_of(kDelete, Instances::a()), update_of(kCreate, Instances::a())},
       {"AlterInbound korvn_agent_inbound_socks5 remove " + a, "RemoveOutbound " + a,
        "RemoveRule " + a, "AlterInbound korvn_agent_inbound_socks5 add " + a, "AddOutbound " + a},
       a_lines +
           error_starting("Failed to delete router " + a + " entity: Failed to delete rule " + a +
                          ": " + unknown_status("rule store locked")) +
           a_lines + error("Failed to create router " + a + " entity: Router already exists")},
      {"outbound_refused_keeps_the_user",
       [](testing::FakeXray& xray) {
         xray.refuse(add_outbound, grpc::StatusCode::UNKNOWN, "upstream not allowed",
                     {.subject = c});
       },
       {update_of(kCreate, instance_c())},
       {"AlterInbound korvn_agent_inbound_socks5 add " + c, "AddOutbound " + c},
       c_lines + error_starting("Failed to create outbound " + c +
                                " entity: " + unknown_status("upstream not allowed"))},
      {"delete_of_a_missing_rule",
       [](testing::FakeXray& xray) {
         xray.refuse(add_rule, grpc::StatusCode::UNKNOWN, "duplicate ruleTag " + c,
                     {.subject = c, .times = 1});
       },
       {update_of(kCreate, instance_c()), update_of(kDelete, instance_c())},
       {"AlterInbound korvn_agent_inbound_socks5 add " + c, "AddOutbound " + c, "AddRule " + c,
        "AlterInbound korvn_agent_inbound_socks5 remove " + c, "RemoveOutbound " + c},
       c_lines +
           error_starting("Failed to create router " + c +
                          " entity: " + unknown_status("duplicate ruleTag " + c)) +
           c_lines + error("Failed to delete router " + c + " entity: Router dose not exists")},
      {"update_with_equal_records_sends_nothing",
       {},
       {update_of(kUpdate, Instances::a())},
       {},
       a_lines},
      {"update_with_another_credential_kind",
       {},
       {update_of(kUpdate, a_as_vmess())},
       {},
       a_as_vmess_lines + error("Failed to update inbound user " + a + ": User dose not exist")},
      {"delete_with_another_credential_kind",
       {},
       {update_of(kDelete, a_as_vmess())},
       {},
       a_as_vmess_lines + error("Failed to remove inbound user " + a + ": User dose not exists")},
      {"update_replaces_user_and_outbound",
       {},
       {update_of(kUpdate, changed_a())},
       {"AlterInbound korvn_agent_inbound_socks5 remove " + a,
        "AlterInbound korvn_agent_inbound_socks5 add " + a, "RemoveOutbound " + a,
        "AddOutbound " + a},
       infos(
           instance_lines(a, "Socks(\"alice\", ***)", "Socks(\"192.0.2.11\", 1080, None, None)"))},
      {"create",
       {},
       {update_of(kCreate, instance_c())},
       {"AlterInbound korvn_agent_inbound_socks5 add " + c, "AddOutbound " + c, "AddRule " + c},
       c_lines},
      {"delete",
       {},
       {update_of(kDelete, Instances::b())},
       {"AlterInbound korvn_agent_inbound_vmess remove " + b, "RemoveOutbound " + b,
        "RemoveRule " + b},
       b_lines},
  };
}

INSTANTIATE_TEST_SUITE_P(Agent, Updates, ::testing::ValuesIn(update_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::e2e
