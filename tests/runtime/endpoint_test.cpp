#include "runtime/endpoint.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::runtime {
namespace {

struct TargetCase {
  std::string endpoint;
  std::string target;
};

// The longest path a Unix-domain socket address holds, with its terminating NUL.
const std::string longest_socket_path = "/" + std::string(106, 'p');

TEST(GrpcTargetFromEndpoint, AcceptedEndpoints) {
  const TargetCase cases[] = {
      {"unix:" + longest_socket_path, "unix:" + longest_socket_path},
      {"unix://" + longest_socket_path, "unix:" + longest_socket_path},
      {"unix:/run/xray.sock", "unix:/run/xray.sock"},
      {"unix:///run/xray.sock", "unix:/run/xray.sock"},
      {"unix:xray.sock", "unix:xray.sock"},
      {"unix:////run/xray.sock", "unix:/run/xray.sock"},
      {"unix://///run/xray.sock", "unix:/run/xray.sock"},
      {"unix:/tmp/a b%c?d#e", "unix:/tmp/a%20b%25c%3Fd%23e"},
      {"http://127.0.0.1:10085", "127.0.0.1:10085"},
      {"http://[::1]:10085", "[::1]:10085"},
      {"http://[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"http://localhost", "localhost:80"},
      {"http://[::1]", "[::1]:80"},
      {"HTTP://Xray.Example", "Xray.Example:80"},
      {"grpc+h2c://h:7", "h:7"},
      {"http://h:", "h:80"},
      {"http://[::1]:", "[::1]:80"},
      {"http://h:0", "h:0"},
      {"http://h:65535", "h:65535"},
      {"http://h:000080", "h:80"},
      {"http://h:1/x", "h:1"},
      {"http://h:1/", "h:1"},
      {"http://h?x=1", "h:80"},
      {"http://h#frag", "h:80"},
      {"http://my-host_1.example~:2", "my-host_1.example~:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto target = grpc_target_from_endpoint(c.endpoint);
    ASSERT_TRUE(target.has_value()) << target.error().message;
    EXPECT_EQ(*target, c.target);
  }
}

struct RefusalCase {
  std::string_view endpoint;
  std::string message;
};

std::string invalid_uri(std::string_view reason) { return "invalid URI: " + std::string(reason); }

// A text without the shape of an endpoint also lists the accepted forms.
std::string not_an_endpoint(std::string_view reason) {
  return invalid_uri(reason) +
         "; the accepted forms are http://host:port, unix:/path and unix:///path";
}

const std::string https_refused =
    "the https scheme is not supported: the agent speaks HTTP/2 without TLS; use http:// or unix:";

std::string socket_path_too_long(std::size_t length) {
  return "the socket path is " + std::to_string(length) +
         " bytes long, longer than a Unix-domain socket address can hold (107 bytes)";
}

TEST(GrpcTargetFromEndpoint, RefusedEndpoints) {
  using namespace std::string_view_literals;
  const std::string too_long_unix = "unix:" + longest_socket_path + "p";
  const std::string too_long_unix_slashes = "unix://" + longest_socket_path + "p";
  const RefusalCase cases[] = {
      {"", not_an_endpoint("missing scheme")},
      {"10085", not_an_endpoint("missing scheme")},
      {":80", not_an_endpoint("missing scheme")},
      {"127.0.0.1:10085", not_an_endpoint("scheme must begin with a letter")},
      {"1http://h:1", not_an_endpoint("scheme must begin with a letter")},
      {"ht_tp://h:1", not_an_endpoint("invalid character in scheme")},
      {"localhost:10085", not_an_endpoint("missing host")},
      {"http:/h:1", not_an_endpoint("missing host")},
      {"http:", not_an_endpoint("missing host")},
      {"http://", invalid_uri("empty host")},
      {"http://:80", invalid_uri("empty host")},
      {"http:///x", invalid_uri("empty host")},
      {"http://h:x", invalid_uri("port is not a number")},
      {"http://h:-1", invalid_uri("port is not a number")},
      {"http://h:1:2", invalid_uri("port is not a number")},
      {"http://h:65536", invalid_uri("port out of range")},
      {"http://h:99999999999999999999999", invalid_uri("port out of range")},
      {"http ://h:1", invalid_uri("blank, control or non-ASCII character")},
      {"http://h :1", invalid_uri("blank, control or non-ASCII character")},
      {" http://h:1", invalid_uri("blank, control or non-ASCII character")},
      {"http://h:1 ", invalid_uri("blank, control or non-ASCII character")},
      {"http://h:1\n", invalid_uri("blank, control or non-ASCII character")},
      {"http://h\0:1"sv, invalid_uri("blank, control or non-ASCII character")},
      {"http://h\xc3\xa9:1", invalid_uri("blank, control or non-ASCII character")},
      {"http://u@h:1", invalid_uri("user information is not supported")},
      {"http://u:p@h:1", invalid_uri("user information is not supported")},
      {"http://@h", invalid_uri("user information is not supported")},
      {"ftp://h", invalid_uri("no port and no default port for scheme \"ftp\"")},
      {"grpc://h:", invalid_uri("no port and no default port for scheme \"grpc\"")},
      {"http://[::1", invalid_uri("missing \"]\" after IPv6 host")},
      {"http://[::1:80", invalid_uri("missing \"]\" after IPv6 host")},
      {"http://[]:1", invalid_uri("invalid IPv6 host")},
      {"http://[zz::1]:1", invalid_uri("invalid IPv6 host")},
      {"http://[1.2.3.4]:1", invalid_uri("invalid IPv6 host")},
      {"http://[fe80::1%25eth0]:1", invalid_uri("invalid IPv6 host")},
      {"http://[::1]x", invalid_uri("unexpected text after IPv6 host")},
      {"http://h%41:1", invalid_uri("invalid character in host")},
      {"http://h!:1", invalid_uri("invalid character in host")},
      {"http://::1:80", invalid_uri("empty host")},
      {"unix:", invalid_uri("empty socket path")},
      {"unix://", invalid_uri("empty socket path")},
      {"unix:/a\0b"sv, invalid_uri("NUL byte in socket path")},
      {"https://localhost", https_refused},
      {"HttpS://h:443", https_refused},
      {"https:", https_refused},
      {too_long_unix, socket_path_too_long(108)},
      {too_long_unix_slashes, socket_path_too_long(108)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "endpoint \"" << c.endpoint << "\"");
    const auto target = grpc_target_from_endpoint(c.endpoint);
    if (target.has_value()) {
      ADD_FAILURE() << "accepted as " << *target;
      continue;
    }
    EXPECT_EQ(target.error().code, StatusCode::invalid_argument);
    EXPECT_EQ(target.error().message, c.message);
  }
}

// A socket path with bytes that a target URI would otherwise read as escapes, a query or a
// fragment must still lead gRPC to that very socket.
class UnixSocketTarget : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-endpoint-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }

  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void listen_at(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    ASSERT_EQ(listen(listener_, 4), 0) << std::strerror(errno);
  }

  // Whether something connects to the listener within a generous bound.
  bool connection_arrives() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 10'000) != 1) return false;
    const int accepted = accept(listener_, nullptr, nullptr);
    if (accepted < 0) return false;
    close(accepted);
    return true;
  }

  std::string dir_;
  int listener_ = -1;
};

TEST_F(UnixSocketTarget, ReachesPathWithEscapableBytes) {
  const std::string path = dir_ + "/x 100%41?a#b.sock";
  ASSERT_NO_FATAL_FAILURE(listen_at(path));
  for (const std::string& endpoint : {"unix:" + path, "unix://" + path, "unix:///" + path}) {
    SCOPED_TRACE(endpoint);
    const auto target = grpc_target_from_endpoint(endpoint);
    ASSERT_TRUE(target.has_value()) << target.error().message;
    const auto channel = grpc::CreateChannel(*target, grpc::InsecureChannelCredentials());
    channel->GetState(/*try_to_connect=*/true);
    EXPECT_TRUE(connection_arrives());
  }
}

}  // namespace
}  // namespace korvane::runtime
