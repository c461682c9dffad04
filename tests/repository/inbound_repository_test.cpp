// The inbound repository against the stand-in Xray-core: the settings it builds, byte for byte,
// and every outcome of each operation: the error, what reached Xray-core, and the record after.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repository/fixture.h"
#include "repository/inbound.h"

namespace korvane::repository {
namespace {

using namespace test;
using runtime::Result;

const std::string socks5_tag(socks5_inbound_tag);
const std::string vmess_tag(vmess_inbound_tag);
constexpr const char* uuid = "0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60";

InboundUser socks_user(std::string email, std::string username = "alice",
                       std::string password = "pw", std::uint32_t level = 0) {
  return {credential::Socks{std::move(username), std::move(password)}, level, std::move(email)};
}

InboundUser vmess_user(std::string email, std::string id = uuid, std::uint32_t level = 0) {
  return {credential::Vmess{std::move(id)}, level, std::move(email)};
}

// The record in a comparable form.
struct InboundState {
  std::uint32_t port;
  InboundProtocol protocol;
  bool udp_enabled;
  std::map<std::string, InboundUser> users;

  bool operator==(const InboundState&) const = default;
};
using Snapshot = std::map<std::string, InboundState>;

Snapshot snapshot(const InboundRepository& repository) {
  Snapshot state;
  for (const auto& [tag, inbound] : repository.inbounds()) {
    EXPECT_EQ(inbound.tag, tag);
    auto& entry = state[tag] = {inbound.port, inbound.protocol, inbound.udp_enabled, {}};
    for (const auto& [email, user] : inbound.users) {
      EXPECT_EQ(user.email, email);
      entry.users.emplace(email, user);
    }
  }
  return state;
}

// The record never holds what Xray-core does not: each recorded inbound has the same users there.
void expect_record_matches_xray(const InboundRepository& repository, const FakeXray& xray) {
  for (const auto& [tag, inbound] : repository.inbounds()) {
    std::vector<std::string> emails;
    for (const auto& [email, user] : inbound.users) emails.push_back(email);
    std::ranges::sort(emails);
    EXPECT_EQ(xray.inbound_users(tag), emails) << tag;
  }
}

using Operation = std::function<asio::awaitable<Result<void>>(InboundRepository&)>;
using Case = OutcomeCase<InboundRepository, Snapshot>;

class InboundRepositoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<InboundRepository> make_repository() {
    return std::make_unique<InboundRepository>(
        connect<xray::HandlerServiceClient>(xray_.endpoint()));
  }

  // Each case starts from a fresh repository and stand-in, with `setup` applied to both.
  void run_cases(const std::vector<Case>& cases,
                 const std::function<void(InboundRepository&)>& setup) {
    const OutcomeFixture<InboundRepository, xray::HandlerServiceClient, Snapshot> fixture{
        .seed = setup,
        .snapshot = snapshot,
        .expect_record_matches_xray = expect_record_matches_xray,
        .held_method = method::alter_inbound,
    };
    fixture.run(cases);
  }

  FakeXray xray_;
};

// Both inbounds, a SOCKS5 user u1 and a VMess user u2.
void two_inbounds_with_users(InboundRepository& repository) {
  ASSERT_TRUE(run(repository.create_inbound(socks5_tag, 1080, InboundProtocol::Socks, true)));
  ASSERT_TRUE(run(repository.create_inbound(vmess_tag, 10086, InboundProtocol::Vmess, false)));
  ASSERT_TRUE(run(repository.add_inbound_user(socks5_tag, socks_user("u1"))));
  ASSERT_TRUE(run(repository.add_inbound_user(vmess_tag, vmess_user("u2"))));
}

Script refuse_alter(std::string message) {
  return refuse(method::alter_inbound, std::move(message));
}

TEST(InboundSettings, ProxySettingsBytes) {
  struct Row {
    InboundProtocol protocol;
    bool udp_enabled;
    std::string type;
    std::string value;
  };
  const Row rows[] = {
      {InboundProtocol::Socks, false, "xray.proxy.socks.ServerConfig", "08 01"},
      {InboundProtocol::Socks, true, "xray.proxy.socks.ServerConfig", "08 01 20 01"},
      {InboundProtocol::Vmess, false, "xray.proxy.vmess.inbound.Config", "12 00"},
      {InboundProtocol::Vmess, true, "xray.proxy.vmess.inbound.Config", "12 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type + (row.udp_enabled ? " udp" : ""));
    const auto typed = InboundRepository::create_proxy_settings(row.protocol, row.udp_enabled);
    EXPECT_EQ(typed.type(), row.type);
    EXPECT_EQ(hex(typed.value()), row.value);
  }
}

TEST(InboundSettings, ReceiverSettingsBytes) {
  struct Row {
    std::uint32_t port;
    std::string value;
  };
  const Row rows[] = {
      {1080, "0a 08 0a 06 08 b8 08 10 b8 08 12 06 0a 04 00 00 00 00"},
      // Port 0: the range has no fields and is still written.
      {0, "0a 02 0a 00 12 06 0a 04 00 00 00 00"},
      {65535, "0a 0a 0a 08 08 ff ff 03 10 ff ff 03 12 06 0a 04 00 00 00 00"},
      {4294967295u, "0a 0e 0a 0c 08 ff ff ff ff 0f 10 ff ff ff ff 0f 12 06 0a 04 00 00 00 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.port);
    const auto typed = InboundRepository::create_receiver_settings(row.port);
    EXPECT_EQ(typed.type(), "xray.app.proxyman.ReceiverConfig");
    EXPECT_EQ(hex(typed.value()), row.value);
  }
}

TEST_F(InboundRepositoryTest, CreateInboundSendsTheWholeHandlerConfig) {
  auto repository = make_repository();
  ASSERT_TRUE(run(repository->create_inbound(socks5_tag, 1080, InboundProtocol::Socks, false)));
  const auto calls = xray_.calls(method::add_inbound);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(hex(calls[0].request),
            hex(wire("0a 79 0a 1a 'korvn_agent_inbound_socks5' "
                     "12 36 0a 20 'xray.app.proxyman.ReceiverConfig' "
                     "12 12 0a 08 0a 06 08 b8 08 10 b8 08 12 06 0a 04 00 00 00 00 "
                     "1a 23 0a 1d 'xray.proxy.socks.ServerConfig' 12 02 08 01")));
}

TEST_F(InboundRepositoryTest, UserRequestsBytes) {
  auto repository = make_repository();
  ASSERT_TRUE(run(repository->create_inbound(socks5_tag, 1080, InboundProtocol::Socks, false)));
  ASSERT_TRUE(run(repository->create_inbound(vmess_tag, 10086, InboundProtocol::Vmess, false)));
  struct Row {
    const char* name;
    Operation operation;
    std::string request;
  };
  const Row rows[] = {
      {"vmess user",
       [](InboundRepository& r) { return r.add_inbound_user(vmess_tag, vmess_user("u2")); },
       "0a 19 'korvn_agent_inbound_vmess' 12 78 "
       "0a 2a 'xray.app.proxyman.command.AddUserOperation' 12 4a 0a 48 12 02 'u2' "
       "1a 42 0a 18 'xray.proxy.vmess.Account' 12 26 0a 24 '0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60'"},
      {"socks user with a level",
       [](InboundRepository& r) {
         return r.add_inbound_user(socks5_tag, socks_user("u3", "carol", "secret", 3));
       },
       "0a 1a 'korvn_agent_inbound_socks5' 12 63 "
       "0a 2a 'xray.app.proxyman.command.AddUserOperation' 12 35 0a 33 08 03 12 02 'u3' "
       "1a 2b 0a 18 'xray.proxy.socks.Account' 12 0f 0a 05 'carol' 12 06 'secret'"},
      // Empty user name and password: an account without fields, its typed message the name only.
      {"socks user without texts",
       [](InboundRepository& r) {
         return r.add_inbound_user(socks5_tag, socks_user("u4", "", ""));
       },
       "0a 1a 'korvn_agent_inbound_socks5' 12 50 "
       "0a 2a 'xray.app.proxyman.command.AddUserOperation' 12 22 0a 20 12 02 'u4' "
       "1a 1a 0a 18 'xray.proxy.socks.Account'"},
      {"removal", [](InboundRepository& r) { return r.remove_inbound_user(socks5_tag, "u3"); },
       "0a 1a 'korvn_agent_inbound_socks5' 12 35 "
       "0a 2d 'xray.app.proxyman.command.RemoveUserOperation' 12 04 0a 02 'u3'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    xray_.clear_calls();
    ASSERT_EQ(error_of(run(row.operation(*repository))), std::nullopt);
    const auto calls = xray_.calls(method::alter_inbound);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(hex(calls[0].request), hex(wire(row.request)));
  }
}

TEST_F(InboundRepositoryTest, CreateInboundOutcomes) {
  const std::vector<Case> cases = {
      {"the tag test comes before the port test",
       {},
       [](InboundRepository& r) {
         return r.create_inbound(socks5_tag, 1080, InboundProtocol::Socks, true);
       },
       "Inbound tag already exists",
       {},
       {}},
      {"a present tag on a new port",
       {},
       [](InboundRepository& r) {
         return r.create_inbound(socks5_tag, 2080, InboundProtocol::Vmess, false);
       },
       "Inbound tag already exists",
       {},
       {}},
      {"another inbound, another protocol, has the port",
       {},
       [](InboundRepository& r) {
         return r.create_inbound(vmess_tag, 1080, InboundProtocol::Vmess, false);
       },
       "Inbound port already exists",
       {},
       {}},
      {"AddInbound refused",
       [](FakeXray& x) {
         x.refuse(method::add_inbound, grpc::StatusCode::UNKNOWN, "existing tag found");
       },
       [](InboundRepository& r) {
         return r.create_inbound(vmess_tag, 10086, InboundProtocol::Vmess, false);
       },
       status_error_text(StatusCode::unknown, "existing tag found"),
       {method::add_inbound},
       {}},
      {"created",
       {},
       [](InboundRepository& r) {
         return r.create_inbound(vmess_tag, 10086, InboundProtocol::Vmess, true);
       },
       std::nullopt,
       {method::add_inbound},
       [](Snapshot& s) { s[vmess_tag] = {10086, InboundProtocol::Vmess, true, {}}; }},
  };
  run_cases(cases, [](InboundRepository& r) {
    ASSERT_TRUE(run(r.create_inbound(socks5_tag, 1080, InboundProtocol::Socks, true)));
  });
}

TEST_F(InboundRepositoryTest, AFailedCallIsTheStatusItself) {
  auto repository = make_repository();
  xray_.refuse(method::add_inbound, grpc::StatusCode::UNAVAILABLE, "down", {.times = 1});
  const auto refused =
      run(repository->create_inbound(vmess_tag, 10086, InboundProtocol::Vmess, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (runtime::Status{StatusCode::unavailable,
                                              status_error_text(StatusCode::unavailable, "down")}));
  EXPECT_TRUE(repository->inbounds().empty());
  // Nothing was recorded, so the same creation is tested afresh and goes through.
  EXPECT_TRUE(run(repository->create_inbound(vmess_tag, 10086, InboundProtocol::Vmess, false)));
  EXPECT_EQ(xray_.calls(method::add_inbound).size(), 2u);
  EXPECT_EQ(xray_.inbound_tags(), std::vector<std::string>{vmess_tag});
}

TEST_F(InboundRepositoryTest, AddUserOutcomes) {
  const std::vector<Case> cases = {
      {"absent tag, even with a credential that would not match",
       {},
       [](InboundRepository& r) { return r.add_inbound_user("other", vmess_user("u9")); },
       "Inbound not found",
       {},
       {}},
      {"a VMess user in the SOCKS5 inbound, its e-mail already there",
       {},
       [](InboundRepository& r) { return r.add_inbound_user(socks5_tag, vmess_user("u1")); },
       "User credential does not match inbound protocol",
       {},
       {}},
      {"a SOCKS5 user in the VMess inbound",
       {},
       [](InboundRepository& r) { return r.add_inbound_user(vmess_tag, socks_user("u9")); },
       "User credential does not match inbound protocol",
       {},
       {}},
      {"an e-mail already there keeps its stored user",
       {},
       [](InboundRepository& r) {
         return r.add_inbound_user(socks5_tag, socks_user("u1", "mallory", "other"));
       },
       "User already exists",
       {},
       {}},
      {"AlterInbound refused",
       refuse_alter("proxy is not a UserManager"),
       [](InboundRepository& r) { return r.add_inbound_user(socks5_tag, socks_user("u3")); },
       status_error_text(StatusCode::unknown, "proxy is not a UserManager"),
       {method::alter_inbound},
       {}},
      {"added",
       {},
       [](InboundRepository& r) { return r.add_inbound_user(socks5_tag, socks_user("u3")); },
       std::nullopt,
       {method::alter_inbound},
       [](Snapshot& s) { s[socks5_tag].users.emplace("u3", socks_user("u3")); }},
      {"one e-mail in both inbounds",
       {},
       [](InboundRepository& r) { return r.add_inbound_user(vmess_tag, vmess_user("u1")); },
       std::nullopt,
       {method::alter_inbound},
       [](Snapshot& s) { s[vmess_tag].users.emplace("u1", vmess_user("u1")); }},
  };
  run_cases(cases, two_inbounds_with_users);
}

TEST_F(InboundRepositoryTest, RemoveUserOutcomes) {
  const std::vector<Case> cases = {
      {"absent tag",
       {},
       [](InboundRepository& r) { return r.remove_inbound_user("other", "u1"); },
       "Inbound dose not exist",
       {},
       {}},
      {"absent e-mail, present in the other inbound",
       {},
       [](InboundRepository& r) { return r.remove_inbound_user(socks5_tag, "u2"); },
       "User dose not exists",
       {},
       {}},
      {"AlterInbound refused: the user stays",
       refuse_alter("User u1 not found."),
       [](InboundRepository& r) { return r.remove_inbound_user(socks5_tag, "u1"); },
       "Failed to remove inbound korvn_agent_inbound_socks5 user u1: " +
           status_error_text(StatusCode::unknown, "User u1 not found."),
       {method::alter_inbound},
       {}},
      {"removed",
       {},
       [](InboundRepository& r) { return r.remove_inbound_user(socks5_tag, "u1"); },
       std::nullopt,
       {method::alter_inbound},
       [](Snapshot& s) { s[socks5_tag].users.erase("u1"); }},
  };
  run_cases(cases, two_inbounds_with_users);
}

TEST_F(InboundRepositoryTest, UpdateUserOutcomes) {
  const auto replaced_by = [](std::string tag, InboundUser user) {
    return [tag, user](Snapshot& s) { s[tag].users.insert_or_assign(user.email, user); };
  };
  const std::vector<std::string_view> replacement = {method::alter_inbound, method::alter_inbound};
  const std::vector<Case> cases = {
      {"absent tag",
       {},
       [](InboundRepository& r) { return r.update_inbound_user("other", socks_user("u1")); },
       "Inbound dose not exist",
       {},
       {}},
      {"no user of that e-mail",
       {},
       [](InboundRepository& r) { return r.update_inbound_user(socks5_tag, socks_user("u9")); },
       "User dose not exist",
       {},
       {}},
      {"the credential kind changed: the other inbound has no such user",
       {},
       [](InboundRepository& r) { return r.update_inbound_user(vmess_tag, vmess_user("u1")); },
       "User dose not exist",
       {},
       {}},
      {"equal to the stored user: nothing sent",
       {},
       [](InboundRepository& r) { return r.update_inbound_user(socks5_tag, socks_user("u1")); },
       std::nullopt,
       {},
       {}},
      {"only the level changed",
       {},
       [](InboundRepository& r) {
         return r.update_inbound_user(socks5_tag, socks_user("u1", "alice", "pw", 1));
       },
       std::nullopt,
       replacement,
       replaced_by(socks5_tag, socks_user("u1", "alice", "pw", 1))},
      {"only the password changed",
       {},
       [](InboundRepository& r) {
         return r.update_inbound_user(socks5_tag, socks_user("u1", "alice", "pw2"));
       },
       std::nullopt,
       replacement,
       replaced_by(socks5_tag, socks_user("u1", "alice", "pw2"))},
      {"only the VMess id changed, in letter case",
       {},
       [](InboundRepository& r) {
         return r.update_inbound_user(vmess_tag,
                                      vmess_user("u2", "0F6C1D4E-7A55-4CDE-9D3A-1B2C3D4E5F60"));
       },
       std::nullopt,
       replacement,
       replaced_by(vmess_tag, vmess_user("u2", "0F6C1D4E-7A55-4CDE-9D3A-1B2C3D4E5F60"))},
      {"the removal refused: the old user stays, no add",
       refuse_alter("User u1 not found."),
       [](InboundRepository& r) {
         return r.update_inbound_user(socks5_tag, socks_user("u1", "alice", "pw2"));
       },
       "Failed to remove inbound korvn_agent_inbound_socks5 user u1: " +
           status_error_text(StatusCode::unknown, "User u1 not found."),
       {method::alter_inbound},
       {}},
      {"the add refused: the user is gone from the record and from Xray-core",
       {},
       [](InboundRepository& r) {
         return r.update_inbound_user(socks5_tag, socks_user("u1", "alice", "pw2"));
       },
       status_error_text(StatusCode::unknown, "refused"),
       replacement,
       [](Snapshot& s) { s[socks5_tag].users.erase("u1"); },
       refuse_alter("refused")},
      {"a tag that does not fit the new credential: removed, then the add's test fails",
       {},
       [](InboundRepository& r) { return r.update_inbound_user(socks5_tag, vmess_user("u1")); },
       "User credential does not match inbound protocol",
       {method::alter_inbound},
       [](Snapshot& s) { s[socks5_tag].users.erase("u1"); }},
  };
  run_cases(cases, two_inbounds_with_users);
}

TEST_F(InboundRepositoryTest, AfterAHalfFailedReplacementTheUserIsSimplyAbsent) {
  auto repository = make_repository();
  two_inbounds_with_users(*repository);
  const auto replaced = run_holding_first_call(
      xray_, method::alter_inbound,
      repository->update_inbound_user(socks5_tag, socks_user("u1", "a", "b")),
      [&] { refuse_alter("refused")(xray_); });
  EXPECT_EQ(error_of(replaced), status_error_text(StatusCode::unknown, "refused"));
  xray_.clear_faults();
  EXPECT_EQ(error_of(run(repository->update_inbound_user(socks5_tag, socks_user("u1")))),
            "User dose not exist");
  EXPECT_EQ(error_of(run(repository->add_inbound_user(socks5_tag, socks_user("u1")))),
            std::nullopt);
  EXPECT_EQ(repository->inbounds().at(socks5_tag).users.at("u1"), socks_user("u1"));
  EXPECT_EQ(xray_.inbound_users(socks5_tag), std::vector<std::string>{"u1"});
}

}  // namespace
}  // namespace korvane::repository
