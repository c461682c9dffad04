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
  std::string_view endpoint;
  std::string_view target;
};

TEST(GrpcTargetFromEndpoint, AcceptedEndpoints) {
  const TargetCase cases[] = {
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
      {"https://localhost", "localhost:443"},
      {"HTTP://Xray.Example", "Xray.Example:80"},
      {"HttpS://h", "h:443"},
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
  std::string_view reason;
};

TEST(GrpcTargetFromEndpoint, RefusedEndpoints) {
  using namespace std::string_view_literals;
  const RefusalCase cases[] = {
      {"", "missing scheme"},
      {"10085", "missing scheme"},
      {":80", "missing scheme"},
      {"127.0.0.1:10085", "scheme must begin with a letter"},
      {"1http://h:1", "scheme must begin with a letter"},
      {"ht_tp://h:1", "invalid character in scheme"},
      {"localhost:10085", "missing host"},
      {"http:/h:1", "missing host"},
      {"http:", "missing host"},
      {"http://", "empty host"},
      {"http://:80", "empty host"},
      {"http:///x", "empty host"},
      {"http://h:x", "port is not a number"},
      {"http://h:-1", "port is not a number"},
      {"http://h:1:2", "port is not a number"},
      {"http://h:65536", "port out of range"},
      {"http://h:99999999999999999999999", "port out of range"},
      {"http ://h:1", "blank, control or non-ASCII character"},
      {"http://h :1", "blank, control or non-ASCII character"},
      {" http://h:1", "blank, control or non-ASCII character"},
      {"http://h:1 ", "blank, control or non-ASCII character"},
      {"http://h:1\n", "blank, control or non-ASCII character"},
      {"http://h\0:1"sv, "blank, control or non-ASCII character"},
      {"http://h\xc3\xa9:1", "blank, control or non-ASCII character"},
      {"http://u@h:1", "user information is not supported"},
      {"http://u:p@h:1", "user information is not supported"},
      {"http://@h", "user information is not supported"},
      {"ftp://h", "no port and no default port for scheme \"ftp\""},
      {"grpc://h:", "no port and no default port for scheme \"grpc\""},
      {"http://[::1", "missing \"]\" after IPv6 host"},
      {"http://[::1:80", "missing \"]\" after IPv6 host"},
      {"http://[]:1", "invalid IPv6 host"},
      {"http://[zz::1]:1", "invalid IPv6 host"},
      {"http://[1.2.3.4]:1", "invalid IPv6 host"},
      {"http://[fe80::1%25eth0]:1", "invalid IPv6 host"},
      {"http://[::1]x", "unexpected text after IPv6 host"},
      {"http://h%41:1", "invalid character in host"},
      {"http://h!:1", "invalid character in host"},
      {"http://::1:80", "empty host"},
      {"unix:", "empty socket path"},
      {"unix://", "empty socket path"},
      {"unix:/a\0b"sv, "NUL byte in socket path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "endpoint \"" << c.endpoint << "\"");
    const auto target = grpc_target_from_endpoint(c.endpoint);
    if (target.has_value()) {
      ADD_FAILURE() << "accepted as " << *target;
      continue;
    }
    EXPECT_EQ(target.error().kind, ErrorKind::transport);
    EXPECT_FALSE(target.error().status.has_value());
    EXPECT_TRUE(target.error().message.starts_with("invalid URI: ")) << target.error().message;
    EXPECT_NE(target.error().message.find(c.reason), std::string::npos) << target.error().message;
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
