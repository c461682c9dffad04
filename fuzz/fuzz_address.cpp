// The text parse of an address, checked against the C library's own reading of IP addresses:
// the two forms it accepts (dotted-decimal IPv4 with no leading zeros, the IPv6 forms of
// RFC 4291) are the agent's.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.h"
#include "xray/common.h"

namespace {

using korvane::fuzz::expect;

// The octets of `text` as inet_pton reads it, or the empty text where it reads no address.
std::string c_library_octets(std::string_view text) {
  // inet_pton reads up to a NUL; a text holding one is no address.
  if (text.find('\0') != std::string_view::npos) return {};
  const std::string terminated(text);
  unsigned char octets[16];
  if (inet_pton(AF_INET, terminated.c_str(), octets) == 1) {
    return std::string(reinterpret_cast<const char*>(octets), 4);
  }
  if (inet_pton(AF_INET6, terminated.c_str(), octets) == 1) {
    return std::string(reinterpret_cast<const char*>(octets), 16);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = korvane::xray::parse_address(text);
  const std::string octets = c_library_octets(text);
  if (octets.empty()) {
    expect(address.has_domain() && address.domain() == text,
           "a text that is no IP address stays a domain, unchanged");
  } else {
    expect(address.has_ip() && address.ip() == octets,
           "an IP address gives the octets the C library reads");
  }
  return 0;
}
