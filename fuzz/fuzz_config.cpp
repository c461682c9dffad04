// The configuration file as the agent loads it: the file's text in, a record or an error out, with
// the secret unscrambled. The same bytes are also unscrambled directly as a secret.
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/config.h"
#include "checks.h"

namespace {

namespace agent = korvane::agent;
using korvane::fuzz::expect;
using korvane::fuzz::valid_utf8;
using korvane::runtime::Status;
using korvane::runtime::StatusCode;

constexpr std::size_t p = agent::secret_scramble_offset;

std::string base64_of(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

bool printable_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Strict base64 is one-to-one, so a secret that unscrambles encodes back to the text it was read
// from, less the one character at the scrambling offset. An error says nothing of the secret
// beyond offsets and lengths: its text is plain ASCII, which the decoded bytes of a secret that is
// not UTF-8 never are.
void check_unscramble(std::string_view scrambled) {
  const auto secret = agent::unscramble_secret(scrambled);
  if (!secret) {
    expect(secret.error().code == StatusCode::invalid_argument,
           "an unscrambling error is an invalid argument");
    expect(secret.error().message.starts_with("secret: "),
           "an unscrambling error names the secret");
    expect(printable_ascii(secret.error().message), "an unscrambling error is plain ASCII");
    return;
  }
  expect(valid_utf8(*secret), "an unscrambled secret is UTF-8");
  const std::string encoded = base64_of(*secret);
  expect(encoded.size() >= p && scrambled.size() > encoded.size(),
         "the scrambled text holds the encoded secret and one more character");
  const std::string_view removed = scrambled.substr(p, scrambled.size() - encoded.size());
  expect(scrambled.substr(0, p) == std::string_view(encoded).substr(0, p) &&
             scrambled.substr(p + removed.size()) == std::string_view(encoded).substr(p),
         "the secret encodes back to the scrambled text");
  expect(valid_utf8(removed) && character_count(removed) == 1,
         "exactly one character is removed at the scrambling offset");
}

using Json = nlohmann::json;

constexpr std::array<const char*, 6> keys = {"id",
                                             "secret",
                                             "spawn_limit",
                                             "control_endpoint",
                                             "xray_endpoint",
                                             "inbound_socks5_udp_enabled"};

// What the file describes, read by another JSON reader: the record, or where its JSON describes a
// record whose secret does not unscramble, the secret's error; neither where the JSON describes no
// record.
struct Described {
  std::optional<agent::Config> config;
  std::optional<Status> secret_error;
};

// Keys are counted as they are read, as that reader keeps only the last of a repeated key.
Described described_record(std::string_view text) {
  std::array<int, keys.size()> occurrences{};
  const auto count_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      for (std::size_t i = 0; i < keys.size(); ++i) occurrences[i] += parsed == keys[i];
    }
    return true;
  };
  const Json document = Json::parse(text.begin(), text.end(), count_keys, false);
  // That reader skips a byte-order mark and stops at a NUL byte; to the agent the mark is text
  // before the value, and a NUL a byte that no JSON token takes, so neither file loads.
  if (document.is_discarded() || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos) {
    return {};
  }
  std::array<const Json*, keys.size()> values{};
  if (document.is_array()) {
    if (document.size() != keys.size()) return {};
    for (std::size_t i = 0; i < keys.size(); ++i) values[i] = &document[i];
  } else if (document.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (occurrences[i] != 1) return {};
      values[i] = &document.at(keys[i]);
    }
  } else {
    return {};
  }
  for (const std::size_t i : {0, 1, 3, 4}) {
    if (!values[i]->is_string()) return {};
  }
  const Json& limit = *values[2];
  if (!limit.is_number_integer() ||
      (limit.is_number_unsigned() ? limit.get<std::uint64_t>() > UINT32_MAX
                                  : limit.get<std::int64_t>() != 0)) {
    return {};
  }
  if (!values[5]->is_boolean()) return {};
  auto secret = agent::unscramble_secret(values[1]->get<std::string>());
  if (!secret) return {.config = std::nullopt, .secret_error = std::move(secret.error())};
  return {agent::Config{values[0]->get<std::string>(), std::move(*secret),
                        static_cast<std::uint32_t>(limit.get<std::uint64_t>()),
                        values[3]->get<std::string>(), values[4]->get<std::string>(),
                        values[5]->get<bool>()},
          std::nullopt};
}

// `secret_error`: the error of the secret, where the JSON describes a record.
void check_error(const Status& error, const std::optional<Status>& secret_error) {
  expect(error.code == StatusCode::invalid_argument, "a loading error is an invalid argument");
  expect(error.message.find_first_of("\r\n") == std::string::npos, "an error stays on one line");
  if (secret_error) {
    expect(error == *secret_error, "a well-formed file whose secret does not unscramble fails so");
    expect(printable_ascii(error.message), "a secret's error is plain ASCII");
  } else {
    const std::size_t at = error.message.rfind(" at line ");
    expect(at != std::string::npos && error.message.find(" column ", at) != std::string::npos,
           "a JSON error says where the reader stopped");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_unscramble(text);
  const auto config = agent::parse_config(text);
  const auto described = described_record(text);
  expect(config.has_value() == described.config.has_value(),
         "a file loads exactly when another JSON reader finds the record in it");
  if (config) {
    expect(*config == *described.config, "a loaded record holds what the file says");
  } else {
    check_error(config.error(), described.secret_error);
  }
  return 0;
}
