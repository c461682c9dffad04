#include "runtime/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>

namespace korvane::runtime {

namespace {

constexpr std::string_view unix_prefix = "unix:";
constexpr std::size_t npos = std::string_view::npos;

// The longest path a Unix-domain socket address holds with its terminating NUL.
constexpr std::size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

std::unexpected<Status> invalid_uri(std::string_view why) {
  return failure(StatusCode::invalid_argument, fmt::format("invalid URI: {}", why));
}

// For texts that lack the shape of an endpoint altogether, such as "127.0.0.1:10085".
std::unexpected<Status> not_an_endpoint(std::string_view why) {
  return invalid_uri(
      fmt::format("{}; the accepted forms are http://host:port, unix:/path and unix:///path", why));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// gRPC reads the target as a URI and percent-decodes its path, so every byte that would not come
// back unchanged (the percent sign, "?", "#", blanks, controls, non-ASCII) is escaped.
std::string escape_socket_path(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte > 0x20 && byte < 0x7f && c != '%' && c != '?' && c != '#';
    if (plain) {
      escaped.push_back(c);
    } else {
      escaped += fmt::format("%{:02X}", byte);
    }
  }
  return escaped;
}

// The path is what follows "unix:", without the two slashes of the "unix:///path" form.
Result<std::string> unix_socket_target(std::string_view rest) {
  std::string_view path = rest;
  if (path.starts_with("//")) path.remove_prefix(2);
  if (path.empty()) return invalid_uri("empty socket path");
  if (path.find('\0') != npos) return invalid_uri("NUL byte in socket path");
  // gRPC would read a path that still begins with "//" as an authority and a shorter path; the
  // kernel reads any run of leading slashes as one.
  while (path.starts_with("//")) path.remove_prefix(1);
  // gRPC would print its own complaint about such a path and then just fail to connect.
  if (path.size() > max_socket_path) {
    return failure(
        StatusCode::invalid_argument,
        fmt::format("the socket path is {} bytes long, longer than a Unix-domain socket address "
                    "can hold ({} bytes)",
                    path.size(), max_socket_path));
  }
  return std::string(unix_prefix) + escape_socket_path(path);
}

Result<void> check_characters(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return invalid_uri("blank, control or non-ASCII character");
  }
  return {};
}

struct SchemeAndRest {
  std::string_view scheme;
  std::string_view rest;  // everything after the scheme's colon
};

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":".
Result<SchemeAndRest> split_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == npos || colon == 0) return not_an_endpoint("missing scheme");
  const std::string_view scheme = text.substr(0, colon);
  if (!is_alpha(scheme.front())) return not_an_endpoint("scheme must begin with a letter");
  for (const char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return not_an_endpoint("invalid character in scheme");
    }
  }
  // Taking https would mean plaintext HTTP/2 sent to a TLS port.
  if (equals_ignoring_case(scheme, "https")) {
    return failure(StatusCode::invalid_argument,
                   "the https scheme is not supported: the agent speaks HTTP/2 without TLS; use "
                   "http:// or unix:");
  }
  return SchemeAndRest{scheme, text.substr(colon + 1)};
}

// The authority runs from "//" to the first "/", "?" or "#"; what follows is ignored.
Result<std::string_view> authority_of(std::string_view rest) {
  if (!rest.starts_with("//")) return not_an_endpoint("missing host");
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

struct HostPort {
  std::string host;  // as it goes into the target: an IPv6 address keeps its brackets
  std::optional<std::string_view> port;
};

Result<HostPort> split_bracketed_host(std::string_view authority) {
  const std::size_t close = authority.find(']');
  if (close == npos) return invalid_uri("missing \"]\" after IPv6 host");
  const std::string inner(authority.substr(1, close - 1));
  in6_addr parsed{};
  if (inner.empty() || inet_pton(AF_INET6, inner.c_str(), &parsed) != 1) {
    return invalid_uri("invalid IPv6 host");
  }
  HostPort result{std::string(authority.substr(0, close + 1)), std::nullopt};
  const std::string_view after = authority.substr(close + 1);
  if (after.empty()) return result;
  if (after.front() != ':') return invalid_uri("unexpected text after IPv6 host");
  result.port = after.substr(1);
  return result;
}

Result<HostPort> split_host_port(std::string_view authority) {
  if (authority.find('@') != npos) return invalid_uri("user information is not supported");
  if (authority.starts_with("[")) return split_bracketed_host(authority);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return invalid_uri("empty host");
  for (const char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~') {
      return invalid_uri("invalid character in host");
    }
  }
  HostPort result{std::string(host), std::nullopt};
  if (colon != npos) result.port = authority.substr(colon + 1);
  return result;
}

// An absent or empty port takes the scheme's default.
Result<std::uint32_t> port_of(std::string_view scheme, std::optional<std::string_view> text) {
  if (!text || text->empty()) {
    if (equals_ignoring_case(scheme, "http")) return 80;
    return invalid_uri(fmt::format("no port and no default port for scheme \"{}\"", scheme));
  }
  std::uint32_t port = 0;
  for (const char c : *text) {
    if (!is_digit(c)) return invalid_uri("port is not a number");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return invalid_uri("port out of range");
  }
  return port;
}

Result<std::string> uri_target(std::string_view text) {
  if (auto checked = check_characters(text); !checked) return propagate(checked);
  auto scheme = split_scheme(text);
  if (!scheme) return propagate(scheme);
  auto authority = authority_of(scheme->rest);
  if (!authority) return propagate(authority);
  auto host_port = split_host_port(*authority);
  if (!host_port) return propagate(host_port);
  auto port = port_of(scheme->scheme, host_port->port);
  if (!port) return propagate(port);
  return fmt::format("{}:{}", host_port->host, *port);
}

}  // namespace

Result<std::string> grpc_target_from_endpoint(std::string_view endpoint) {
  if (endpoint.starts_with(unix_prefix)) {
    return unix_socket_target(endpoint.substr(unix_prefix.size()));
  }
  return uri_target(endpoint);
}

}  // namespace korvane::runtime
