// The harness's own reading of the log and writing of the configuration: if these were wrong,
// the end-to-end checks built on them would pass or fail for the wrong reason.
#include <gtest/gtest.h>

#include "agent/config.h"
#include "e2e/agent_process.h"

namespace korvane::e2e {
namespace {

struct TimeCase {
  const char* text;
  bool valid;
};

TEST(LogTime, AcceptsOnlyRfc3339WithMillisecondsAndANumericOffset) {
  const TimeCase cases[] = {
      {"2025-03-14T09:26:53.589+01:00", true},
      {"2025-03-14T09:26:53.589-05:30", true},
      {"2025-12-31T23:59:59.000+00:00", true},
      {"2025-03-14T09:26:53.589Z", false},        // the letter Z is never written
      {"2025-03-14T09:26:53+01:00", false},       // milliseconds missing
      {"2025-03-14T09:26:53.5891+01:00", false},  // four digits of fraction
      {"2025-03-14 09:26:53.589+01:00", false},
      {"2025-13-14T09:26:53.589+01:00", false},
      {"2025-03-14T24:00:00.000+01:00", false},
      {"2025-03-14T09:26:53.589+0100", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_log_time(c.text), c.valid);
  }
}

TEST(ParseLog, SplitsRecordsAndKeepsLineBreaksOfAMessage) {
  const auto records = parse_log(
      "[2025-03-14T09:26:53.589+01:00] INFO korvane_agent: Initialization complete\n"
      "[2025-03-14T09:26:53.590+01:00] ERROR korvane_agent::repository::router: first\n"
      "second line\n"
      "[2025-03-14T09:26:53.591+01:00] WARN t: \n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].well_formed);
  EXPECT_EQ(records[0].time, "2025-03-14T09:26:53.589+01:00");
  EXPECT_EQ(records[0].level, "INFO");
  EXPECT_EQ(records[0].target, "korvane_agent");
  EXPECT_EQ(records[0].message, "Initialization complete");
  EXPECT_EQ(records[1].level, "ERROR");
  EXPECT_EQ(records[1].target, "korvane_agent::repository::router");
  EXPECT_EQ(records[1].message, "first\nsecond line");
  EXPECT_EQ(records[2].level, "WARN");
  EXPECT_EQ(records[2].message, "");
}

TEST(ParseLog, MarksRecordsThatAreNotInTheLineFormat) {
  const char* const malformed[] = {
      "INFO korvane_agent: no time",
      "[2025-03-14T09:26:53.589Z] INFO korvane_agent: zulu",
      "[2025-03-14T09:26:53.589+01:00] Info korvane_agent: level in mixed case",
      "[2025-03-14T09:26:53.589+01:00]  INFO korvane_agent: padded level",
      "[2025-03-14T09:26:53.589+01:00] INFO korvane_agent no colon",
  };
  for (const char* line : malformed) {
    SCOPED_TRACE(line);
    const auto records = parse_log(line);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].well_formed);
  }
}

TEST(ConfigFile, ScrambledSecretUnscramblesToTheSecret) {
  for (const std::string secret : {"e2e shared secret", "abcd", "ünïcödé secret"}) {
    SCOPED_TRACE(secret);
    auto unscrambled = agent::unscramble_secret(scramble_secret(secret));
    ASSERT_TRUE(unscrambled.has_value()) << unscrambled.error().message;
    EXPECT_EQ(*unscrambled, secret);
  }
}

TEST(ConfigFile, WrittenFileLoadsAsTheConfiguration) {
  const AgentConfig config{.id = "node \"7\"",
                           .secret = "s3cret",
                           .spawn_limit = 9,
                           .control_endpoint = "unix:///tmp/c.sock",
                           .xray_endpoint = "http://127.0.0.1:10085",
                           .inbound_socks5_udp_enabled = false};
  auto parsed = agent::parse_config(config_json(config));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, (agent::Config{"node \"7\"", "s3cret", 9, "unix:///tmp/c.sock",
                                    "http://127.0.0.1:10085", false}));
}

}  // namespace
}  // namespace korvane::e2e
