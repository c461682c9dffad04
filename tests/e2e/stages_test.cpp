// The first two stages of the agent's life: the log file and the configuration file. Neither
// failure may reach a peer, and neither is written to the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "e2e/node_fixture.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

struct NoLogsCase {
  const char* name;
  bool with_config;
  friend void PrintTo(const NoLogsCase& c, std::ostream* os) { *os << c.name; }
};

class NoLogsDirectory : public NodeTest, public ::testing::WithParamInterface<NoLogsCase> {};

TEST_P(NoLogsDirectory, StopsAtOnceAndCreatesNothing) {
  fs::remove_all(work_ / "logs");
  if (GetParam().with_config) write_file(work_ / "config.json", config_json(config_));
  const auto before = entries_of(work_);

  agent_ = std::make_unique<AgentProcess>(KORVANE_AGENT_PATH, work_, root_.file("agent.stdout"),
                                          root_.file("agent.stderr"));
  const auto status = agent_->wait();

  EXPECT_TRUE(status.failed()) << status.describe();
  EXPECT_NE(agent_->stderr_text().find("cannot open logs/agent.log: No such file or directory"),
            std::string::npos)
      << agent_->stderr_text();
  EXPECT_EQ(agent_->stdout_text(), "");
  EXPECT_EQ(entries_of(work_), before) << "the agent created something in its directory";
  EXPECT_TRUE(xray_->calls().empty());
  EXPECT_TRUE(control_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Stage1, NoLogsDirectory,
                         ::testing::Values(NoLogsCase{"without_config", false},
                                           NoLogsCase{"with_a_valid_config", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadConfigCase {
  const char* name;
  // The file's text; nullopt: no config.json at all.
  std::optional<std::string> text;
  // Each must occur in the report on standard error.
  std::vector<std::string> reported;
  friend void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.name; }
};

class BadConfig : public NodeTest, public ::testing::WithParamInterface<BadConfigCase> {};

TEST_P(BadConfig, StopsWithTheErrorOnStderrAndNothingInTheLog) {
  const auto& param = GetParam();
  if (param.text) write_file(work_ / "config.json", *param.text);
  agent_ = std::make_unique<AgentProcess>(KORVANE_AGENT_PATH, work_, root_.file("agent.stdout"),
                                          root_.file("agent.stderr"));
  const auto status = agent_->wait();

  EXPECT_TRUE(status.failed()) << status.describe();
  const std::string err = agent_->stderr_text();
  for (const auto& fragment : param.reported) {
    EXPECT_NE(err.find(fragment), std::string::npos)
        << "stderr lacks \"" << fragment << "\": " << err;
  }
  // The logger was installed before the configuration was read, and the failure stayed out of it.
  EXPECT_TRUE(fs::exists(log_path()));
  EXPECT_EQ(read_file(log_path()), "");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(log_path()).permissions()), 0666 & ~mask);
  EXPECT_TRUE(xray_->calls().empty());
  EXPECT_TRUE(control_->calls().empty());
  expect_no_secrets();
}

// A file whose six values are valid, with one part replaced.
std::string config_with(const AgentConfig& base, std::string_view key, std::string_view value) {
  std::string text = config_json(base);
  const std::string needle = "\"" + std::string(key) + "\": ";
  const auto at = text.find(needle);
  const auto end = text.find_first_of(",\n", at + needle.size());
  text.replace(at + needle.size(), end - at - needle.size(), value);
  return text;
}

std::vector<BadConfigCase> bad_config_cases() {
  AgentConfig base;
  base.control_endpoint = "unix:///nonexistent/control.sock";
  base.xray_endpoint = "unix:///nonexistent/xray.sock";
  const std::string valid = config_json(base);
  std::string without_secret = valid;
  without_secret.erase(without_secret.find("  \"secret\""),
                       without_secret.find('\n', without_secret.find("  \"secret\"")) + 1 -
                           without_secret.find("  \"secret\""));
  return {
      {"missing_file", std::nullopt, {"config.json", "No such file or directory"}},
      {"not_json", "this is not json\n", {"config.json", "line 1 column"}},
      {"byte_order_mark",
       "\xef\xbb\xbf" + valid,
       {"config.json",
        "unexpected UTF-8 byte-order mark (the file must be saved without one) at line 1 column "
        "1"}},
      {"missing_key", without_secret, {"missing field `secret`"}},
      {"repeated_key", "{\"id\": \"a\", " + valid.substr(1), {"duplicate field `id`"}},
      {"array_of_five",
       R"(["a", "c2VjcmV0", 1, "x", "y"])",
       {"invalid length 5, expected struct Config with 6 elements"}},
      {"spawn_limit_as_text",
       config_with(base, "spawn_limit", "\"8\""),
       {"spawn_limit: invalid type: string \"8\", expected an unsigned 32-bit integer at line 4 "
        "column 21"}},
      {"spawn_limit_negative",
       config_with(base, "spawn_limit", "-1"),
       {"spawn_limit: invalid value: integer `-1`, expected an unsigned 32-bit integer"}},
      {"udp_flag_as_text",
       config_with(base, "inbound_socks5_udp_enabled", "\"true\""),
       {"inbound_socks5_udp_enabled: invalid type: string \"true\", expected a boolean"}},
      {"text_after_the_object", valid + "{}", {"trailing characters"}},
      {"secret_too_short",
       config_with(base, "secret", "\"abcd\""),
       {"secret: the configured secret cannot be unscrambled"}},
      {"secret_not_base64",
       config_with(base, "secret", "\"c2VjcXmV0!\""),
       {"secret: invalid base64 length 9"}},
      {"secret_symbol_where_it_stands",
       config_with(base, "secret", "\"c2VjcTmV0LXZh!HVl\""),
       {"secret: invalid base64 symbol 0x21 at offset 13"}},
      {"secret_without_scrambling_character",
       config_with(base, "secret", "\"c2VjcmV0LXZhbHVl\""),
       {"secret: ", "the configured secret must carry one extra character at offset 5"}},
      {"secret_not_utf8",
       config_with(base, "secret", json_string(scramble_secret("\xff\xfe\xfd\xfc"))),
       {"secret: the decoded secret is not valid UTF-8"}},
      {"secret_of_wrong_kind",
       config_with(base, "secret", "17"),
       {"secret: invalid type: integer `17`, expected a string"}},
      {"file_not_utf8", "{\"id\": \"\xff\"}", {"UTF-8"}},
  };
}

INSTANTIATE_TEST_SUITE_P(Stage2, BadConfig, ::testing::ValuesIn(bad_config_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::e2e
