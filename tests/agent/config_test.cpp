#include "agent/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/temp_dir.h"

namespace korvane::agent {
namespace {

using namespace std::chrono_literals;
using runtime::StatusCode;

// "hunter2" in base64 is "aHVudGVyMg=="; the "X" at byte 5 is the scrambling character.
constexpr std::string_view scrambled_hunter2 = "aHVudXGVyMg==";

const Config expected_config{
    .id = "n",
    .secret = "hunter2",
    .spawn_limit = 4,
    .control_endpoint = "c",
    .xray_endpoint = "x",
    .inbound_socks5_udp_enabled = true,
};

const std::string valid_object =
    R"({"id":"n","secret":"aHVudXGVyMg==","spawn_limit":4,"control_endpoint":"c",)"
    R"("xray_endpoint":"x","inbound_socks5_udp_enabled":true})";

// All members but one, so that a case can put that one alone on line 2, where its columns are
// easy to read off.
const std::string without_spawn_limit =
    R"({"id":"n","secret":"aHVudXGVyMg==","control_endpoint":"c","xray_endpoint":"x",)"
    R"("inbound_socks5_udp_enabled":true,)"
    "\n";
const std::string without_udp_flag =
    R"({"id":"n","secret":"aHVudXGVyMg==","spawn_limit":4,"control_endpoint":"c",)"
    R"("xray_endpoint":"x",)"
    "\n";
const std::string six_elements = R"(["n","aHVudXGVyMg==",4,"c","x",true)";

struct Failure {
  StatusCode code;
  std::string message;
};

Config with_spawn_limit(std::uint32_t limit) {
  Config c = expected_config;
  c.spawn_limit = limit;
  return c;
}

struct ParseCase {
  std::string name;
  std::string text;
  std::variant<Config, Failure> expected;
};

Failure json(std::string message) { return {StatusCode::invalid_argument, std::move(message)}; }

std::vector<ParseCase> parse_cases() {
  return {
      {"object form", valid_object, expected_config},
      {"keys in another order with white space",
       "\r\n {\n\t\"inbound_socks5_udp_enabled\" : true ,\n \"xray_endpoint\":\"x\",\n"
       " \"spawn_limit\": 4, \"control_endpoint\":\"c\", \"secret\":\"aHVudXGVyMg==\",\n"
       " \"id\":\"n\"\n}\n\t ",
       expected_config},
      {"array form", six_elements + "]", expected_config},
      {"unknown keys of every kind are dropped",
       R"({"extra":{"id":1,"deep":[[{"secret":null}],{}]},"id":"n","list":[1,"a",true,null],)"
       R"("secret":"aHVudXGVyMg==","n":-1.5e3,"s":"v","spawn_limit":4,"Id":7,)"
       R"("control_endpoint":"c","xray_endpoint":"x","inbound_socks5_udp_enabled":true})",
       expected_config},
      {"escapes resolved in keys and values",
       R"({"i\u0064":"n\u00e9\ud83d\ude00\n\"","secret":"aHVudXGVyMg==","spawn_limit":4,)"
       R"("control_endpoint":"c","xray_endpoint":"x","inbound_socks5_udp_enabled":true})",
       [] {
         Config c = expected_config;
         c.id = "n\xc3\xa9\xf0\x9f\x98\x80\n\"";
         return c;
       }()},
      {"spawn_limit 0", without_spawn_limit + R"("spawn_limit":0})", with_spawn_limit(0)},
      {"spawn_limit -0", without_spawn_limit + R"("spawn_limit":-0})", with_spawn_limit(0)},
      {"spawn_limit at its maximum", without_spawn_limit + R"("spawn_limit":4294967295})",
       with_spawn_limit(4294967295u)},
      {"udp flag false", without_udp_flag + R"("inbound_socks5_udp_enabled":false})",
       [] {
         Config c = expected_config;
         c.inbound_socks5_udp_enabled = false;
         return c;
       }()},

      {"repeated key with the same value",
       R"({"id":"n","id":"n","secret":"aHVudXGVyMg==","spawn_limit":4,"control_endpoint":"c",)"
       R"("xray_endpoint":"x","inbound_socks5_udp_enabled":true})",
       json("duplicate field `id` at line 1 column 15")},
      {"empty object", "{}", json("missing field `id` at line 1 column 2")},
      {"first missing key in declared order is named",
       R"({"id":"n","spawn_limit":4,"control_endpoint":"c","inbound_socks5_udp_enabled":true)"
       "\n}",
       json("missing field `secret` at line 2 column 1")},
      {"five elements",
       R"(["n","aHVudXGVyMg==",4,"c","x")"
       "\n]",
       json("invalid length 5, expected struct Config with 6 elements at line 2 column 1")},
      {"seven elements", six_elements + ",\n1]", json("trailing characters at line 2 column 1")},
      {"spawn_limit above u32", without_spawn_limit + R"("spawn_limit":4294967296})",
       json("spawn_limit: invalid value: integer `4294967296`, expected an unsigned 32-bit integer "
            "at line 2 column 15")},
      {"spawn_limit negative", without_spawn_limit + R"("spawn_limit":-1})",
       json("spawn_limit: invalid value: integer `-1`, expected an unsigned 32-bit integer at line "
            "2 column 15")},
      {"spawn_limit with fraction", without_spawn_limit + R"("spawn_limit":1.0})",
       json("spawn_limit: invalid type: floating point `1.0`, expected an unsigned 32-bit integer "
            "at line 2 column 15")},
      {"spawn_limit with exponent", without_spawn_limit + R"("spawn_limit":5e0})",
       json("spawn_limit: invalid type: floating point `5e0`, expected an unsigned 32-bit integer "
            "at line 2 column 15")},
      {"spawn_limit as string", without_spawn_limit + R"("spawn_limit":"5"})",
       json("spawn_limit: invalid type: string \"5\", expected an unsigned 32-bit integer at line "
            "2 column 18")},
      {"spawn_limit null", without_spawn_limit + R"("spawn_limit":null})",
       json("spawn_limit: invalid type: null, expected an unsigned 32-bit integer at line 2 column "
            "19")},
      {"spawn_limit too large for any integer", without_spawn_limit + R"("spawn_limit":1e999})",
       json("spawn_limit: number out of range at line 2 column 15")},
      {"udp flag as string", without_udp_flag + R"("inbound_socks5_udp_enabled":"true"})",
       json("inbound_socks5_udp_enabled: invalid type: string \"true\", expected a boolean at line "
            "2 column 36")},
      {"udp flag as integer", without_udp_flag + R"("inbound_socks5_udp_enabled":1})",
       json("inbound_socks5_udp_enabled: invalid type: integer `1`, expected a boolean at line 2 "
            "column 30")},
      {"udp flag null", without_udp_flag + R"("inbound_socks5_udp_enabled":null})",
       json("inbound_socks5_udp_enabled: invalid type: null, expected a boolean at line 2 column "
            "34")},
      {"id as object", R"({"id":{})",
       json("id: invalid type: map, expected a string at line 1 column 7")},
      {"id as list", R"({"id":[])",
       json("id: invalid type: sequence, expected a string at line 1 column 7")},
      {"secret as boolean", R"({"secret":true})",
       json("secret: invalid type: boolean `true`, expected a string at line 1 column 15")},
      // A misplaced string in the array form may be the secret: its text is left out.
      {"string out of place in the array form", R"(["n","aHVudXGVyMg==","aHVudXGVyMg=="])",
       json("spawn_limit: invalid type: string, expected an unsigned 32-bit integer at line 1 "
            "column 37")},
      {"number as the whole text", "5",
       json("invalid type: integer `5`, expected struct Config at line 1 column 1")},
      {"string as the whole text", R"("x")",
       json("invalid type: string \"x\", expected struct Config at line 1 column 4")},
      {"null as the whole text", "null",
       json("invalid type: null, expected struct Config at line 1 column 5")},
      {"second object after the first", valid_object + "\n{}",
       json("trailing characters at line 2 column 1")},
      {"text after the object", valid_object + " x",
       json("trailing characters at line 1 column 130")},
      {"NUL byte after the object", valid_object + std::string("\n\0", 2),
       json("trailing characters at line 2 column 1")},
      {"byte-order mark", "\xef\xbb\xbf" + valid_object,
       json("unexpected UTF-8 byte-order mark (the file must be saved without one) at line 1 "
            "column 1")},
      {"byte-order mark after white space", " \xef\xbb\xbf" + valid_object,
       json("expected value at line 1 column 2")},
      {"trailing comma in the object",
       without_udp_flag + R"("inbound_socks5_udp_enabled":true,)"
                          "\n}",
       json("trailing comma at line 3 column 1")},
      {"trailing comma in the array", six_elements + ",\n]",
       json("trailing comma at line 2 column 1")},
      {"comment", "/* c */" + valid_object, json("expected value at line 1 column 1")},
      {"empty text", "", json("EOF while parsing a value at line 1 column 1")},
      {"white space only", " \n ", json("EOF while parsing a value at line 2 column 2")},
      {"unclosed object", "{\n", json("EOF while parsing an object at line 2 column 1")},
      {"unclosed list", "[", json("EOF while parsing a list at line 1 column 2")},
      {"unclosed string", R"({"id":"n)", json("EOF while parsing a string at line 1 column 9")},
      {"missing colon", R"({"id" "n"})", json("expected `:` at line 1 column 7")},
      {"missing comma", R"({"id":"n" "secret":"s"})",
       json("expected `,` or `}` at line 1 column 11")},
      {"single quotes", "{'id':1}", json("key must be a string at line 1 column 2")},
      {"NaN", without_spawn_limit + R"("spawn_limit":NaN})",
       json("expected value at line 2 column 15")},
      {"raw line break in a string", "{\"id\":\"a\nb\"}",
       json("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9")},
      {"lone low surrogate", R"({"id":"\udc00"})",
       json("lone surrogate in hex escape at line 1 column 15")},
      {"invalid UTF-8 in a string", "{\"id\":\"\xff\"}",
       json("invalid UTF-8 in string at line 1 column 8")},
      {"secret that cannot be unscrambled",
       R"({"id":"n","secret":"aHVu","spawn_limit":4,"control_endpoint":"c",)"
       R"("xray_endpoint":"x","inbound_socks5_udp_enabled":true})",
       Failure{
           StatusCode::invalid_argument,
           "secret: the configured secret cannot be unscrambled: it is not longer than 5 bytes"}},
  };
}

TEST(ParseConfig, TableOfTexts) {
  for (const auto& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    const auto result = parse_config(c.text);
    if (const auto* config = std::get_if<Config>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *config);
    } else {
      const auto& failure = std::get<Failure>(c.expected);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, failure.code);
      EXPECT_EQ(result.error().message, failure.message);
    }
  }
}

TEST(ParseConfig, DeepNestingInAnUnknownValueIsReadThrough) {
  const std::size_t depth = 200000;
  std::string text = R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') + ",";
  text += valid_object.substr(1);
  const auto result = parse_config(text);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, expected_config);
}

struct SecretCase {
  std::string name;
  std::string scrambled;
  std::variant<std::string, Failure> expected;
};

std::vector<SecretCase> secret_cases() {
  const auto format = [](std::string reason) {
    return Failure{StatusCode::invalid_argument,
                   "secret: the configured secret cannot be unscrambled: " + std::move(reason)};
  };
  const auto base64 = [](std::string message) {
    return Failure{StatusCode::invalid_argument, "secret: " + std::move(message)};
  };
  const auto length = [&](std::size_t left) {
    return base64(fmt::format(
        "invalid base64 length {} ({} bytes as configured, less the character at offset 5): not "
        "a whole number of four-symbol groups",
        left, left + 1));
  };
  const std::string missing_character_hint =
      "; as configured it is already whole base64 groups: the configured secret must carry one "
      "extra character at offset 5";
  return {
      {"scrambling character removed", std::string(scrambled_hunter2), std::string("hunter2")},
      {"base64 symbol at the offset is removed too", "aHVudAGVyMg==", std::string("hunter2")},
      {"two-byte character at the offset", "aHVud\xc3\xa9GVyMg==", std::string("hunter2")},
      {"four-byte character at the offset", "aHVud\xf0\x9f\x98\x80GVyMg==", std::string("hunter2")},
      {"shortest group after removal", "aHVudXA==", std::string("hunt")},
      {"UTF-8 secret", "w6nwnX5iA", std::string("\xc3\xa9\xf0\x9f\x98\x80")},
      {"empty", "", format("it is not longer than 5 bytes")},
      {"exactly the offset long", "aHVud", format("it is not longer than 5 bytes")},
      {"one byte past the offset leaves a partial group", "aHVudX", length(5)},
      {"character spanning the offset",
       "aHVu\xc3\xa9GVyMg==", format("byte 5 is inside a character")},
      {"invalid byte at the offset",
       "aHVud\xffGVyMg==", format("byte 5 does not begin a valid character")},
      {"missing padding", "aHVudXGVyMg", length(10)},
      // Offsets count in the secret as configured, the scrambling character included.
      {"line break", "aHVudXGVy\nMg=", base64("invalid base64 symbol 0x0a at offset 9")},
      {"URL-safe symbol", "aHVudX-Vy", base64("invalid base64 symbol 0x2d at offset 6")},
      {"symbol well after the offset", "c2VjcTmV0LXZh!HVl",
       base64("invalid base64 symbol 0x21 at offset 13")},
      {"symbol after a two-byte scrambling character",
       "aHVud\xc3\xa9GVy!g==", base64("invalid base64 symbol 0x21 at offset 10")},
      {"symbol before the offset",
       "a!VudXGVyMg==", base64("invalid base64 symbol 0x21 at offset 1")},
      {"plain base64 without the scrambling character", "aHVudGVyMg==",
       Failure{StatusCode::invalid_argument, length(11).message + missing_character_hint}},
      {"whole groups that are not base64 get no hint", "aHVu!GVyMg==", length(11)},
      {"surplus padding", "aHVu=X===", base64("invalid base64 padding at offset 4")},
      {"padding inside the text", "aH==dXGVy", base64("invalid base64 padding at offset 2")},
      {"spare bits before one pad",
       "aHVuaXGl=", base64("invalid base64 last symbol at offset 7: its unused bits are not zero")},
      {"spare bits before two pads",
       "aHVuaXR==", base64("invalid base64 last symbol at offset 6: its unused bits are not zero")},
      {"decoded bytes are not UTF-8", "aHVu/X/4=",
       Failure{StatusCode::invalid_argument,
               "secret: the decoded secret is not valid UTF-8: invalid byte at offset 3 of the "
               "decoded bytes"}},
  };
}

TEST(UnscrambleSecret, TableOfSecrets) {
  for (const auto& c : secret_cases()) {
    SCOPED_TRACE(c.name);
    const auto result = unscramble_secret(c.scrambled);
    if (const auto* secret = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *secret);
    } else {
      const auto& failure = std::get<Failure>(c.expected);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, failure.code);
      EXPECT_EQ(result.error().message, failure.message);
    }
  }
}

// Writes `content` to `name` in `dir` and returns the file's path.
std::string write_file(const korvane::testing::TempDir& dir, const std::string& name,
                       const std::string& content) {
  const auto p = dir.file(name);
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

TEST(ReadConfigFile, ReadsTheWholeFile) {
  const korvane::testing::TempDir dir;
  const std::string content = valid_object + "\n" + std::string(200000, ' ') + "\xc3\xa9";
  const auto text = read_config_file(write_file(dir, "config.json", content));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, content);
}

TEST(ReadConfigFile, Failures) {
  const korvane::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing file", dir.file("config.json").string(), StatusCode::not_found,
       "No such file or directory (os error 2)"},
      {"directory", dir.file("sub").string(), StatusCode::unknown, "Is a directory (os error 21)"},
      {"not UTF-8", write_file(dir, "latin1.json", "{\"id\":\"caf\xe9\"}"),
       StatusCode::invalid_argument,
       "invalid data: the file is not valid UTF-8 (invalid byte at offset 10)"},
  };
  std::filesystem::create_directory(dir.file("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = read_config_file(c.path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, c.code);
    EXPECT_EQ(text.error().message, c.message);
  }
}

// Runs load_from_json on an io_context driven by this thread, with its own pool for the blocking
// part.
struct AsyncLoad {
  asio::io_context context;
  asio::thread_pool blocking{1};  // joined before the context goes
  std::optional<runtime::Result<Config>> result;
  std::thread::id resumed_on;

  void start(std::string path) {
    asio::co_spawn(
        context,
        [this, path]() -> asio::awaitable<void> {
          result = co_await load_from_json(path, blocking.get_executor());
          resumed_on = std::this_thread::get_id();
        },
        asio::detached);
  }
};

TEST(LoadFromJson, ReturnsTheRecordOnTheCallersThread) {
  const korvane::testing::TempDir dir;
  AsyncLoad load;
  load.start(write_file(dir, "config.json", valid_object));
  load.context.run_for(30s);
  ASSERT_TRUE(load.result.has_value());
  ASSERT_TRUE(load.result->has_value()) << load.result->error().message;
  EXPECT_EQ(**load.result, expected_config);
  EXPECT_EQ(load.resumed_on, std::this_thread::get_id());
}

TEST(LoadFromJson, MissingFileIsAnIoError) {
  const korvane::testing::TempDir dir;
  AsyncLoad load;
  load.start(dir.file("config.json").string());
  load.context.run_for(30s);
  ASSERT_TRUE(load.result.has_value());
  ASSERT_FALSE(load.result->has_value());
  EXPECT_EQ(load.result->error().code, StatusCode::not_found);
  EXPECT_EQ(load.result->error().message, "No such file or directory (os error 2)");
}

// Opening a FIFO for reading blocks until a writer comes. The writer below runs on the caller's
// io_context, so the load can only complete if the blocking open happens elsewhere.
TEST(LoadFromJson, BlockingOpenDoesNotHoldTheCallersThread) {
  const korvane::testing::TempDir dir;
  const std::string path = dir.file("config.json").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  AsyncLoad load;
  load.start(path);
  asio::co_spawn(
      load.context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          // Succeeds only once a reader holds the FIFO open.
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            EXPECT_EQ(::write(fd, valid_object.data(), valid_object.size()),
                      static_cast<ssize_t>(valid_object.size()));
            ::close(fd);
            co_return;
          }
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);

  // Should the open block this thread after all, a writer from outside ends it with an empty
  // file, so that the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (finished_cv.wait_for(lock, 30s, [&] { return finished; })) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  while (!load.result && load.context.run_one_for(30s) > 0) {
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_cv.notify_one();
  watchdog.join();

  ASSERT_TRUE(load.result.has_value());
  ASSERT_TRUE(load.result->has_value()) << load.result->error().message;
  EXPECT_EQ(**load.result, expected_config);
  EXPECT_EQ(load.resumed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace korvane::agent
