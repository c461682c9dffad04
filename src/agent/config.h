// The agent's configuration record and its loading from `config.json`: the JSON rules of the
// file, and the unscrambling of the shared secret that the file holds in scrambled form.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvane::agent {

// Field order is the order of the file's array form.
struct Config {
  std::string id;
  std::string secret;  // unscrambled after loading
  std::uint32_t spawn_limit = 0;
  std::string control_endpoint;
  std::string xray_endpoint;
  bool inbound_socks5_udp_enabled = false;

  bool operator==(const Config&) const = default;
};

// Byte offset of the character that scrambles the secret. Configuration files are written for
// this value: a file prepared for another offset does not load, or yields another secret.
inline constexpr std::size_t secret_scramble_offset = 5;

// Parses the file's text into a `Config` and unscrambles its secret.
runtime::Result<Config> parse_config(std::string_view text);

// Removes the character at `secret_scramble_offset` and decodes the rest as strict base64, which
// must yield UTF-8. Error texts begin with "secret: ", count offsets in the secret as the file
// holds it, and hold no part of the secret but an invalid symbol.
runtime::Result<std::string> unscramble_secret(std::string_view scrambled);

// Reads the whole file, which must be UTF-8. Blocking.
runtime::Result<std::string> read_config_file(const std::string& path);

// Reads and parses the file at `path`. The blocking open and read run on `blocking_pool`; the
// caller resumes on its own executor.
asio::awaitable<runtime::Result<Config>> load_from_json(std::string path,
                                                        asio::any_io_executor blocking_pool);

}  // namespace korvane::agent
