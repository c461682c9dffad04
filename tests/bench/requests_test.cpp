#include "agent_bench/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "xray/app/proxyman/command.pb.h"
#include "xray/app/router/command.pb.h"
#include "xray/app/router/config.pb.h"
#include "xray/common.h"
#include "xray/service_clients.h"

namespace korvane::bench {
namespace {

namespace command = ::xray::app::proxyman::command;
namespace router = ::xray::app::router;

RecordedRequest add_user(const std::string& inbound, const std::string& email) {
  command::AddUserOperation operation;
  operation.mutable_user()->set_email(email);
  command::AlterInboundRequest request;
  request.set_tag(inbound);
  *request.mutable_operation() = xray::to_typed_message(operation, xray::add_user_operation_type);
  return {std::string(xray::alter_inbound_path), request.SerializeAsString()};
}

RecordedRequest add_outbound(const std::string& tag) {
  command::AddOutboundRequest request;
  request.mutable_outbound()->set_tag(tag);
  return {std::string(xray::add_outbound_path), request.SerializeAsString()};
}

RecordedRequest add_rule(const std::string& rule_tag) {
  router::Config config;
  config.add_rule()->set_rule_tag(rule_tag);
  router::command::AddRuleRequest request;
  *request.mutable_config() = xray::to_typed_message(config, xray::router_config_type);
  return {std::string(xray::add_rule_path), request.SerializeAsString()};
}

RecordedRequest add_inbound(const std::string& tag) {
  command::AddInboundRequest request;
  request.mutable_inbound()->set_tag(tag);
  return {std::string(xray::add_inbound_path), request.SerializeAsString()};
}

std::vector<std::vector<std::string>> methods_and_bytes(const std::vector<RequestGroup>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& group : groups) {
    auto& texts = out.emplace_back();
    for (const auto& r : group) texts.push_back(r.method + "|" + r.bytes);
  }
  return out;
}

TEST(RequestGroups, GoToTheFileAndBackByteForByte) {
  testing::TempDir dir;
  const std::vector<RequestGroup> groups = {
      {add_inbound("in_a"), {"/m/WithZeroes", std::string("\0\x01\xff\0", 4)}},
      {},
      {{"/m/Empty", ""}},
  };
  write_groups(dir.file("groups"), groups);
  EXPECT_EQ(methods_and_bytes(read_groups(dir.file("groups"))), methods_and_bytes(groups));
}

TEST(RequestGroups, OneGroupPerInstanceInOrderOfFirstSight) {
  // Two updates applied at once: their steps interleave as they reach Xray-core.
  const RequestGroup recorded = {
      add_inbound("in_socks"),       add_user("in_vmess", "1_1@k"),
      add_user("in_socks", "2_2@k"), add_outbound("2_2@k"),
      add_outbound("1_1@k"),         add_rule("1_1@k"),
      add_inbound("in_vmess"),       add_rule("2_2@k"),
  };
  const std::vector<RequestGroup> expected = {
      {recorded[0]},
      {recorded[1], recorded[4], recorded[5]},
      {recorded[2], recorded[3], recorded[7]},
      {recorded[6]},
  };
  EXPECT_EQ(methods_and_bytes(group_by_subject(recorded)), methods_and_bytes(expected));
}

TEST(RequestClients, EachMethodOnTheClientOfItsRepository) {
  EXPECT_EQ(client_of(xray::add_inbound_path), Client::inbound_handler);
  EXPECT_EQ(client_of(xray::alter_inbound_path), Client::inbound_handler);
  EXPECT_EQ(client_of(xray::remove_outbound_path), Client::outbound_handler);
  EXPECT_EQ(client_of(xray::remove_rule_path), Client::routing);
  EXPECT_EQ(client_of(xray::query_stats_path), Client::stats);
  EXPECT_EQ(client_of("/x.Y/Z"), std::nullopt);
  EXPECT_TRUE(is_change(xray::add_rule_path));
  EXPECT_FALSE(is_change(xray::query_stats_path));
  EXPECT_FALSE(is_change("/x.Y/Z"));
}

}  // namespace
}  // namespace korvane::bench
