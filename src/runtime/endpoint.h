// The endpoint texts of the configuration, turned into gRPC channel targets.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvane::runtime {

// "unix:/p" and "unix:///p" name the Unix-domain socket /p and give "unix:/p"; a path longer than
// a socket address holds is refused. Any other text must be a URI with a scheme and a host, such
// as http://127.0.0.1:10085 or http://[::1]:10085; without a port it takes the scheme's default
// (http 80), and gives "host:port" with an IPv6 host kept in brackets. The https scheme is refused,
// since channels carry no TLS. User information is refused; a path, query or fragment is ignored.
// A text that is none of these fails with INVALID_ARGUMENT: "invalid URI: ..." or, for an over-long
// socket path or https, a sentence that says so.
Result<std::string> grpc_target_from_endpoint(std::string_view endpoint);

}  // namespace korvane::runtime
