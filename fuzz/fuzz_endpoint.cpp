// The endpoint texts of the configuration turned into gRPC channel targets.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.h"
#include "runtime/endpoint.h"

namespace {

using korvane::fuzz::expect;

// Returns -1 for anything but a hexadecimal digit, which percent_decoded() turns into a broken
// invariant.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// gRPC's reading of the path of a "unix:" target.
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie within the text: "%41" passes with 0 + 2 < 3, while "%4" stops here
      // before the reads below.
      expect(i + 2 < text.size(), "an escape has two digits");
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      expect(high >= 0 && low >= 0, "an escape has two hexadecimal digits");
      // For "%41" this is 4 << 4 | 1 = 0x41, the letter A. The loop's own increment then steps
      // past the last digit.
      decoded.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// The socket is the path after "unix:" and its two optional slashes; the kernel reads a run of
// leading slashes as one.
void check_unix_target(std::string_view endpoint, std::string_view target) {
  expect(target.starts_with("unix:"), "a unix endpoint gives a unix target");
  std::string_view path = endpoint.substr(5);
  if (path.starts_with("//")) path.remove_prefix(2);
  while (path.starts_with("//")) path.remove_prefix(1);
  const std::string read_back = percent_decoded(target.substr(5));
  expect(read_back == path, "gRPC reads the target back as the socket's path");
  // After "unix:", two slashes would introduce an authority, and the path would no longer be read
  // whole.
  expect(!read_back.starts_with("//"), "the target's path holds no authority");
  expect(read_back.size() <= 107, "the path fits a Unix-domain socket address");
}

// Only the text is folded, and only ASCII letters, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// A refusal names its reason: a text that is no endpoint, the https scheme, or a socket path
// longer than a socket address holds.
void check_refusal(std::string_view endpoint, std::string_view message) {
  // This reason is accepted for any endpoint; the two below must also fit the endpoint's scheme.
  if (message.starts_with("invalid URI: ")) return;
  if (message.starts_with("the https scheme is not supported: ")) {
    expect(starts_with_ignoring_case(endpoint, "https:"),
           "only an https endpoint is refused as such");
    return;
  }
  expect(message.starts_with("the socket path is ") && endpoint.starts_with("unix:"),
         "a refusal says invalid URI, https or a too long socket path");
}

// "host:port", the port in plain decimal, an IPv6 host in brackets.
void check_host_port_target(std::string_view endpoint, std::string_view target) {
  // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:443" gives
  // the host "[::1]" and the port "443".
  const std::size_t colon = target.rfind(':');
  expect(colon != std::string_view::npos && colon > 0, "a target is host:port");
  const std::string_view host = target.substr(0, colon);
  const std::string port(target.substr(colon + 1));
  // Must come before std::stoul, which throws on text without digits; five digits at most also
  // keep the number in range.
  expect(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == port.npos,
         "the port is decimal");
  // Writing the number back exposes leading zeros: "080" comes back as "80" and fails.
  expect(std::stoul(port) <= 65535 && std::to_string(std::stoul(port)) == port,
         "the port is at most 65535, without leading zeros");
  if (host.starts_with('[')) {
    expect(host.ends_with(']'), "an IPv6 host is closed by its bracket");
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr parsed{};
    expect(inet_pton(AF_INET6, inner.c_str(), &parsed) == 1, "a bracketed host is IPv6");
  } else {
    // The colon in this set also catches an IPv6 host that lost its brackets.
    expect(host.find_first_of(":@/?#[]%") == std::string_view::npos,
           "a host holds no delimiter of a URI");
  }
  expect(endpoint.find(host) != std::string_view::npos, "the host is as the endpoint wrote it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view endpoint(reinterpret_cast<const char*>(data), size);
  const auto target = korvane::runtime::grpc_target_from_endpoint(endpoint);
  if (!target) {
    expect(target.error().code == korvane::runtime::StatusCode::invalid_argument,
           "a refused endpoint is an invalid argument");
    check_refusal(endpoint, target.error().message);
    return 0;
  }
  // Holds whether char is signed or not: a byte from 0x80 up is either negative or above 0x7e. It
  // also rules out NUL before the host check passes text to inet_pton as a C string.
  for (const char c : *target) {
    expect(c > 0x20 && c < 0x7f, "a target holds no blank, control or non-ASCII byte");
  }
  if (endpoint.starts_with("unix:")) {
    check_unix_target(endpoint, *target);
  } else {
    check_host_port_target(endpoint, *target);
  }
  return 0;
}
