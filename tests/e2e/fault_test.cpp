// Faults around a running agent: Xray-core restarting under it, the control plane gone while a
// traffic report is on its way, a log file on a full disk, a configuration file of 10 MiB,
// control-plane messages at the size limit, and termination signals in every phase.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e/node_fixture.h"
#include "runtime/rpc.h"

namespace korvane::e2e {
namespace {

using testing::control_method::get_initial_configuration;
namespace xray_method = testing::xray_method;

const std::string a = Instances::a_name();
const std::string b = Instances::b_name();

// What a test waits for before it calls a signal's effect overdue: an agent that has not ended
// by then did not end at once.
constexpr std::chrono::seconds kSignalBound{5};
// How long the stand-in Xray-core stays away when it restarts.
constexpr std::chrono::milliseconds kAway{200};

inbound::ProxyInstanceConfiguration numbered_instance(std::uint64_t n) {
  return socks_instance(600 + n, 6000 + n, fmt::format("f{}", n), "fault-user-pw",
                        {"203.0.113.60", 1080, {}, {}});
}
std::string numbered_name(std::uint64_t n) { return name_of(600 + n, 6000 + n); }

// Written for an update without configuration. With one update applied at a time, once it is
// written every update before it has been applied, answers included.
const std::string kApplied = "Failed to get proxy instance configuration: None";

class Faults : public NodeTest {
 protected:
  Faults() {
    config_.spawn_limit = 1;
    secrets_.push_back("fault-user-pw");
  }

  // Pushes the CREATE of a numbered instance and waits until it has been applied and its rule is
  // in the stand-in. `lines` reads the agent's log messages.
  ::testing::AssertionResult create_and_wait(
      std::uint64_t n, const std::function<std::vector<std::string>()>& lines = {}) {
    const auto read = lines ? lines : [this] { return messages(); };
    const auto applied = [&] { return std::ranges::count(read(), kApplied); };
    const auto before = applied();
    if (!control_->push_update(update_of(kCreate, numbered_instance(n))) ||
        !control_->push_update(update_of(kCreate, std::nullopt))) {
      return ::testing::AssertionFailure() << "no update stream";
    }
    if (!wait_until([&] { return applied() > before; })) {
      return ::testing::AssertionFailure()
             << "the CREATE of " << numbered_name(n) << " was not applied";
    }
    if (!xray_->rule(numbered_name(n))) {
      return ::testing::AssertionFailure() << numbered_name(n) << " was not set up";
    }
    return ::testing::AssertionSuccess();
  }

  // The ERROR lines but those of the updates that mark where the applied ones end.
  std::vector<std::string> errors() const {
    auto out = messages("ERROR");
    std::erase(out, kApplied);
    return out;
  }

  void expect_clean_end() {
    ASSERT_TRUE(control_->end_updates());
    const auto status = agent_->wait();
    EXPECT_TRUE(status.exited_with(0)) << status.describe();
    EXPECT_TRUE(xray_->inbound_tags().empty());
    EXPECT_TRUE(xray_->outbound_tags().empty());
    EXPECT_TRUE(xray_->rule_tags().empty());
    expect_no_secrets();
  }
};

// --- Xray-core restarted on the same address ---

struct Restart {
  const char* name;
  Transport transport;
  std::uint64_t updates_while_down;  // applied while the stand-in is down: each fails
  friend void PrintTo(const Restart& c, std::ostream* os) { *os << c.name; }
};

class XrayRestart : public Faults, public ::testing::WithParamInterface<Restart> {};

TEST_P(XrayRestart, TheNextCallConnectsAgainAndGoesThrough) {
  const auto& param = GetParam();
  if (param.transport == Transport::tcp) use_transport(Transport::tcp);
  ASSERT_TRUE(start_and_wait_running());
  ASSERT_TRUE(create_and_wait(1));

  xray_->drop_connections();
  // Away for a moment, as a restart takes: a request sent before the agent has seen its
  // connection close goes out on it and fails (broken pipe), as with any client.
  std::this_thread::sleep_for(kAway);
  std::vector<std::string> expected_errors;
  for (std::uint64_t n = 2; n < 2 + param.updates_while_down; ++n) {
    ASSERT_TRUE(control_->push_update(update_of(kCreate, numbered_instance(n))));
    expected_errors.push_back(
        fmt::format("Failed to add inbound user {}: status: Unavailable", numbered_name(n)));
    ASSERT_TRUE(wait_until([&] { return errors().size() == expected_errors.size(); }));
  }
  ASSERT_TRUE(xray_->restart());
  // At once: not after gRPC's own next attempt to connect.
  const std::uint64_t after = 2 + param.updates_while_down;
  ASSERT_TRUE(create_and_wait(after));
  ASSERT_TRUE(create_and_wait(after + 1));

  const auto seen = errors();
  ASSERT_EQ(seen.size(), expected_errors.size()) << fmt::format("{}", fmt::join(seen, "\n"));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].starts_with(expected_errors[i])) << seen[i];
  }
  for (std::uint64_t n = 2; n < after; ++n) {
    EXPECT_FALSE(xray_->outbound(numbered_name(n)).has_value()) << n;
  }
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(
    Agent, XrayRestart,
    ::testing::Values(Restart{"unix_socket_between_two_updates", Transport::unix_socket, 0},
                      Restart{"tcp_between_two_updates", Transport::tcp, 0},
                      Restart{"unix_socket_after_a_failed_update", Transport::unix_socket, 1},
                      Restart{"tcp_after_a_failed_update", Transport::tcp, 1},
                      Restart{"unix_socket_after_three_failed_updates", Transport::unix_socket, 3},
                      Restart{"tcp_after_three_failed_updates", Transport::tcp, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the control plane gone while a traffic report is on its way ---

TEST_F(Faults, ControlPlaneGoneDuringATrafficReportStopsTheAgentAfterTheRemoval) {
  xray_->set_counter(counter_name(a, "uplink"), 500);
  control_->stall_traffic_reports();
  ASSERT_TRUE(start_and_wait_running());
  ASSERT_TRUE(wait_until([&] { return control_->stalled_count() == 1; }));

  control_->drop_connections();
  const auto status = agent_->wait();

  EXPECT_TRUE(status.failed()) << status.describe();
  EXPECT_NE(agent_->stderr_text().find("reading the configuration update stream"),
            std::string::npos)
      << agent_->stderr_text();
  EXPECT_TRUE(xray_->inbound_tags().empty());
  EXPECT_TRUE(xray_->outbound_tags().empty());
  EXPECT_TRUE(xray_->rule_tags().empty());
  EXPECT_TRUE(messages("ERROR").empty());
  expect_no_secrets();
}

// --- a log file on a full disk ---

constexpr std::string_view kLostLine =
    "failed to write a line to the log file: No space left on device (os error 28); the line was: ";

// The records of the lines the agent could not write, from its standard error.
std::vector<LogLine> lost_lines(const std::string& err) {
  std::vector<LogLine> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kLostLine)) {
      LogLine stray;
      stray.message = line;
      out.push_back(stray);
      continue;
    }
    auto records = parse_log(std::string_view(line).substr(kLostLine.size()));
    out.insert(out.end(), records.begin(), records.end());
  }
  return out;
}

TEST_F(Faults, LogLinesGoToStandardErrorWhenTheDiskIsFullAndTheAgentGoesOn) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // Every write to /dev/full fails with ENOSPC, as on a full file system. Reading it never ends,
  // so the link goes before anything reads the log.
  std::filesystem::create_symlink("/dev/full", log_path());
  struct Unlink {
    std::filesystem::path path;
    ~Unlink() { std::filesystem::remove(path); }
  } unlink_log{log_path()};
  start_agent();
  const auto lost_messages = [&] {
    std::vector<std::string> out;
    for (const auto& record : lost_lines(agent_->stderr_text())) out.push_back(record.message);
    return out;
  };
  ASSERT_TRUE(wait_until([&] {
    return std::ranges::count(lost_messages(), "Initialization complete") == 1;
  })) << agent_->stderr_text();
  ASSERT_TRUE(control_->wait_for_update_stream());
  ASSERT_TRUE(create_and_wait(1, lost_messages));
  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  std::filesystem::remove(log_path());
  EXPECT_TRUE(xray_->rule_tags().empty());
  EXPECT_TRUE(xray_->inbound_tags().empty());
  expect_no_secrets();

  const auto records = lost_lines(agent_->stderr_text());
  for (const auto& record : records) {
    EXPECT_TRUE(record.well_formed) << "not a lost log line: " << record.message;
  }
  const auto lost = lost_messages();
  for (const auto& line : instance_lines(numbered_name(1), "Socks(\"f1\", ***)",
                                         "Socks(\"203.0.113.60\", 1080, None, None)")) {
    EXPECT_EQ(std::ranges::count(lost, line), 1) << line;
  }
}

// --- a configuration file of 10 MiB ---

constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

// The configuration with one more member, of an unknown key, first.
std::string with_member(const AgentConfig& config, const std::string& value) {
  std::string text = config_json(config);
  text.insert(1, "\n  \"padding\": " + value + ",");
  return text;
}

struct LargeConfig {
  const char* name;
  std::function<std::string(const AgentConfig&)> text;
  bool starts;
  friend void PrintTo(const LargeConfig& c, std::ostream* os) { *os << c.name; }
};

class LargeConfigFile : public Faults, public ::testing::WithParamInterface<LargeConfig> {};

TEST_P(LargeConfigFile, IsReadWhole) {
  const auto& param = GetParam();
  const std::string text = param.text(config_);
  ASSERT_GE(text.size(), kTenMiB);
  write_file(work_ / "config.json", text);
  agent_ = std::make_unique<AgentProcess>(KORVANE_AGENT_PATH, work_, root_.file("agent.stdout"),
                                          root_.file("agent.stderr"));
  if (param.starts) {
    ASSERT_TRUE(wait_for_message("Initialization complete")) << agent_->stderr_text();
    ASSERT_TRUE(control_->wait_for_update_stream());
    expect_clean_end();
    return;
  }
  const auto status = agent_->wait();
  EXPECT_TRUE(status.failed()) << status.describe();
  EXPECT_NE(agent_->stderr_text().find("loading config.json"), std::string::npos)
      << agent_->stderr_text().substr(0, 2000);
  EXPECT_LT(agent_->stderr_text().size(), 4096u) << "the report quotes the file";
  EXPECT_TRUE(xray_->calls().empty());
  EXPECT_TRUE(control_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Agent, LargeConfigFile,
    ::testing::Values(LargeConfig{"unknown_member_holding_a_long_text",
                                  [](const AgentConfig& config) {
                                    return with_member(config,
                                                       json_string(std::string(kTenMiB, 'x')));
                                  },
                                  true},
                      LargeConfig{"unknown_member_holding_deeply_nested_arrays",
                                  [](const AgentConfig& config) {
                                    return with_member(config, std::string(kTenMiB / 2, '[') +
                                                                   std::string(kTenMiB / 2, ']'));
                                  },
                                  true},
                      LargeConfig{"whitespace_after_the_object",
                                  [](const AgentConfig& config) {
                                    return config_json(config) + std::string(kTenMiB, ' ');
                                  },
                                  true},
                      LargeConfig{"text_never_closed",
                                  [](const AgentConfig& config) {
                                    return with_member(config, "\"" + std::string(kTenMiB, 'x'));
                                  },
                                  false},
                      LargeConfig{"arrays_never_closed",
                                  [](const AgentConfig& config) {
                                    return with_member(config, std::string(kTenMiB, '['));
                                  },
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- control-plane messages at the size limit ---

// Grows the SOCKS5 user's password until `message` encodes to exactly `size` bytes.
template <class Message>
void grow_to(Message& message, std::string* password, std::size_t size) {
  for (int round = 0; round < 8 && message.ByteSizeLong() != size; ++round) {
    const auto now = static_cast<std::ptrdiff_t>(message.ByteSizeLong());
    const auto wanted = static_cast<std::ptrdiff_t>(size);
    password->resize(
        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(password->size()) + wanted - now));
    std::ranges::fill(*password, 'P');
  }
}

struct MessageSize {
  const char* name;
  bool in_update_stream;  // else the initial configuration
  std::size_t size;
  bool accepted;
  friend void PrintTo(const MessageSize& c, std::ostream* os) { *os << c.name; }
};

class ControlMessageSize : public Faults, public ::testing::WithParamInterface<MessageSize> {};

TEST_P(ControlMessageSize, UpToTheLimitIsTakenAndBeyondItStopsTheAgent) {
  const auto& param = GetParam();
  const std::string big = numbered_name(9);
  auto instance = numbered_instance(9);
  const std::string too_large = fmt::format("found {} bytes, the limit is: {} bytes", param.size,
                                            runtime::max_received_message);

  if (!param.in_update_stream) {
    auto initial = Instances::initial();
    *initial.add_proxy_instance_configurations() = instance;
    grow_to(initial,
            initial.mutable_proxy_instance_configurations(2)
                ->mutable_socks5_inbound()
                ->mutable_password(),
            param.size);
    ASSERT_EQ(initial.ByteSizeLong(), param.size);
    secrets_.push_back(std::string(64, 'P'));
    control_->set_initial_configuration(initial);
    if (param.accepted) {
      ASSERT_TRUE(start_and_wait_running()) << agent_->stderr_text();
      const auto user = xray_->inbound_user(std::string(kSocksTag), big);
      ASSERT_TRUE(user.has_value());
      EXPECT_TRUE(xray_->rule(big).has_value());
      expect_clean_end();
      return;
    }
    start_agent();
    const auto status = agent_->wait();
    EXPECT_TRUE(status.failed()) << status.describe();
    const auto err = agent_->stderr_text();
    EXPECT_NE(err.find("fetching the initial configuration"), std::string::npos) << err;
    EXPECT_NE(err.find(too_large), std::string::npos) << err;
    EXPECT_TRUE(xray_calls().empty());
    return;
  }

  ASSERT_TRUE(start_and_wait_running());
  auto update = update_of(kCreate, instance);
  grow_to(
      update,
      update.mutable_proxy_instance_configuration()->mutable_socks5_inbound()->mutable_password(),
      param.size);
  ASSERT_EQ(update.ByteSizeLong(), param.size);
  secrets_.push_back(std::string(64, 'P'));
  ASSERT_TRUE(control_->push_update(update));
  if (param.accepted) {
    ASSERT_TRUE(wait_until([&] { return xray_->rule(big).has_value(); }));
    EXPECT_TRUE(messages("ERROR").empty());
    expect_clean_end();
    return;
  }
  const auto status = agent_->wait();
  EXPECT_TRUE(status.failed()) << status.describe();
  const auto err = agent_->stderr_text();
  EXPECT_NE(err.find("reading the configuration update stream"), std::string::npos) << err;
  EXPECT_NE(err.find(too_large), std::string::npos) << err;
  EXPECT_FALSE(xray_->outbound(big).has_value());
  EXPECT_TRUE(xray_->inbound_tags().empty());
  EXPECT_TRUE(xray_->rule_tags().empty());
}

INSTANTIATE_TEST_SUITE_P(Agent, ControlMessageSize,
                         ::testing::Values(MessageSize{"initial_configuration_at_the_limit", false,
                                                       runtime::max_received_message, true},
                                           MessageSize{"initial_configuration_one_byte_over", false,
                                                       runtime::max_received_message + 1, false},
                                           MessageSize{"update_at_the_limit", true,
                                                       runtime::max_received_message, true},
                                           MessageSize{"update_one_byte_over", true,
                                                       runtime::max_received_message + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- termination signals ---

enum class Phase {
  fetching_the_initial_configuration,
  creating_an_inbound,
  setting_up_an_initial_instance,
  burst_of_updates,
  removal_at_the_end,
};

struct SignalPhase {
  const char* name;
  int signal;
  Phase phase;
  friend void PrintTo(const SignalPhase& c, std::ostream* os) { *os << c.name; }
};

class Signals : public Faults, public ::testing::WithParamInterface<SignalPhase> {
 protected:
  // Starts the agent and returns once it is in the phase.
  ::testing::AssertionResult reach(Phase phase) {
    switch (phase) {
      case Phase::fetching_the_initial_configuration:
        control_->set_initial_configuration_reply(testing::ReplyStall{});
        start_agent();
        return holds(control_->wait_for_calls(get_initial_configuration, 1), "no request");
      case Phase::creating_an_inbound:
        return start_held_at(xray_method::add_inbound, std::string(kVmessTag));
      case Phase::setting_up_an_initial_instance:
        return start_held_at(xray_method::add_rule, b);
      case Phase::burst_of_updates:
        return start_a_burst();
      case Phase::removal_at_the_end:
        xray_->inject(xray_method::remove_outbound, testing::StallCall{}, {.times = 1});
        if (auto running = start_and_wait_running(); !running) return running;
        if (!control_->end_updates()) return holds(false, "no update stream");
        return holds(wait_until([&] { return xray_->stalled_count() == 1; }),
                     "the removal did not reach the outbounds");
    }
    return holds(false, "unknown phase");
  }

 private:
  static ::testing::AssertionResult holds(bool reached, std::string_view otherwise) {
    if (reached) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << otherwise;
  }

  // Start-up held at the first call of `method` naming `subject`.
  ::testing::AssertionResult start_held_at(std::string_view method, std::string subject) {
    xray_->inject(method, testing::StallCall{}, {.subject = std::move(subject), .times = 1});
    start_agent();
    return holds(wait_until([&] { return xray_->stalled_count() == 1; }),
                 "start-up did not get there");
  }

  // A burst of updates pushed, and some of them applied.
  ::testing::AssertionResult start_a_burst() {
    if (auto running = start_and_wait_running(); !running) return running;
    for (std::uint64_t n = 0; n < 400; ++n) {
      if (!control_->push_update(update_of(kCreate, numbered_instance(n)))) {
        return holds(false, "no update stream");
      }
    }
    // Two rules of the initial instances, then twenty of the burst.
    return holds(xray_->wait_for_calls(xray_method::add_rule, 2 + 20), "the burst did not start");
  }
};

TEST_P(Signals, EndTheAgentAtOnceAndRemoveNothing) {
  const auto& param = GetParam();
  ASSERT_TRUE(reach(param.phase));
  const std::size_t mark = xray_call_count();
  const auto inbounds = xray_->inbound_tags();
  const auto outbounds = xray_->outbound_tags();
  const auto rules = xray_->rule_tags();
  agent_->send_signal(param.signal);
  const auto status = agent_->wait(kSignalBound);

  EXPECT_TRUE(status.killed_by(param.signal)) << status.describe();
  for (const auto& call : xray_calls(mark)) {
    EXPECT_FALSE(call.starts_with("Remove")) << call;
  }
  // What was in Xray-core stays there (calls in flight at the signal may still add to it).
  for (const auto& tag : inbounds) EXPECT_TRUE(xray_->inbound(tag).has_value()) << tag;
  for (const auto& tag : outbounds) EXPECT_TRUE(xray_->outbound(tag).has_value()) << tag;
  for (const auto& tag : rules) EXPECT_TRUE(xray_->rule(tag).has_value()) << tag;
}

INSTANTIATE_TEST_SUITE_P(
    Agent, Signals,
    ::testing::Values(
        SignalPhase{"term_while_fetching_the_initial_configuration", SIGTERM,
                    Phase::fetching_the_initial_configuration},
        SignalPhase{"term_while_creating_an_inbound", SIGTERM, Phase::creating_an_inbound},
        SignalPhase{"term_while_setting_up_an_initial_instance", SIGTERM,
                    Phase::setting_up_an_initial_instance},
        SignalPhase{"term_during_a_burst_of_updates", SIGTERM, Phase::burst_of_updates},
        SignalPhase{"int_during_a_burst_of_updates", SIGINT, Phase::burst_of_updates},
        SignalPhase{"hup_during_a_burst_of_updates", SIGHUP, Phase::burst_of_updates},
        SignalPhase{"term_during_the_removal_at_the_end", SIGTERM, Phase::removal_at_the_end}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::e2e
