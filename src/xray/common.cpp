#include "xray/common.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvane::xray {

using ::xray::common::net::IPOrDomain;
using ::xray::common::serial::TypedMessage;

TypedMessage to_typed_message(const google::protobuf::MessageLite& message,
                              std::string_view type_name) {
  TypedMessage typed;
  typed.set_type(std::string(type_name));
  const std::size_t size = message.ByteSizeLong();
  if (size == 0) return typed;
  // Constructed at its full length, the string holds one allocation of exactly `size` bytes.
  // (resize_and_overwrite of libstdc++ 12 hands its callback a grown size, so it is not used.)
  std::string value(size, '\0');
  auto* begin = reinterpret_cast<std::uint8_t*>(value.data());
  // ByteSizeLong above cached every nested length, so this pass writes each byte once, exactly
  // `size` of them.
  message.SerializeWithCachedSizesToArray(begin);
  typed.set_value(std::move(value));
  return typed;
}

namespace {

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Octets = std::array<std::uint8_t, 16>;

constexpr std::size_t npos = std::string_view::npos;

// The 16-bit groups of one side of an IPv6 address, in order.
struct Groups {
  std::array<std::uint16_t, 8> values{};
  std::size_t count = 0;
};

// One to three decimal digits, 0 to 255, without a leading zero unless the part is "0".
std::optional<std::uint8_t> parse_decimal_part(std::string_view part) {
  if (part.empty() || part.size() > 3) return std::nullopt;
  if (part.size() > 1 && part.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
  Ipv4Octets octets{};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == npos ? npos : dot - pos);
    const auto octet = parse_decimal_part(part);
    if (!octet || count == octets.size()) return std::nullopt;
    octets[count++] = *octet;
    if (dot == npos) break;
    pos = dot + 1;
  }
  if (count != octets.size()) return std::nullopt;
  return octets;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One to four hexadecimal digits of either case.
std::optional<std::uint16_t> parse_hex_group(std::string_view group) {
  if (group.empty() || group.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : group) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

bool append_group(Groups& groups, std::uint16_t value) {
  if (groups.count == groups.values.size()) return false;
  groups.values[groups.count++] = value;
  return true;
}

// Colon-separated groups, each non-empty. When `ipv4_last` holds, the last group may be a
// dotted-decimal IPv4 address standing for two groups.
std::optional<Groups> parse_groups(std::string_view text, bool ipv4_last) {
  Groups groups;
  if (text.empty()) return groups;
  std::size_t pos = 0;
  while (true) {
    const std::size_t colon = text.find(':', pos);
    const bool last = colon == npos;
    const std::string_view group = text.substr(pos, last ? npos : colon - pos);
    if (last && ipv4_last && group.find('.') != npos) {
      const auto v4 = parse_ipv4(group);
      if (!v4) return std::nullopt;
      if (!append_group(groups, static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1])) ||
          !append_group(groups, static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]))) {
        return std::nullopt;
      }
    } else {
      const auto value = parse_hex_group(group);
      if (!value || !append_group(groups, *value)) return std::nullopt;
    }
    if (last) break;
    pos = colon + 1;
  }
  return groups;
}

void write_groups(const Groups& groups, std::size_t first_group, Ipv6Octets& octets) {
  for (std::size_t i = 0; i < groups.count; ++i) {
    octets[2 * (first_group + i)] = static_cast<std::uint8_t>(groups.values[i] >> 8);
    octets[2 * (first_group + i) + 1] = static_cast<std::uint8_t>(groups.values[i] & 0xff);
  }
}

std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
  Ipv6Octets octets{};
  const std::size_t gap = text.find("::");
  if (gap == npos) {
    const auto groups = parse_groups(text, true);
    if (!groups || groups->count != 8) return std::nullopt;
    write_groups(*groups, 0, octets);
    return octets;
  }
  // A second "::" (overlapping ones, as in ":::", included) is ambiguous.
  if (text.find("::", gap + 1) != npos) return std::nullopt;
  // The embedded IPv4 address may only close the address, never stand before the "::".
  const auto head = parse_groups(text.substr(0, gap), false);
  const auto tail = parse_groups(text.substr(gap + 2), true);
  // "::" stands for at least one group of zeros.
  if (!head || !tail || head->count + tail->count > 7) return std::nullopt;
  write_groups(*head, 0, octets);
  write_groups(*tail, 8 - tail->count, octets);
  return octets;
}

template <std::size_t N>
std::string octet_text(const std::array<std::uint8_t, N>& octets) {
  return std::string(reinterpret_cast<const char*>(octets.data()), octets.size());
}

}  // namespace

IPOrDomain parse_address(std::string_view text) {
  IPOrDomain address;
  if (const auto v4 = parse_ipv4(text)) {
    address.set_ip(octet_text(*v4));
  } else if (const auto v6 = parse_ipv6(text)) {
    address.set_ip(octet_text(*v6));
  } else {
    address.set_domain(std::string(text));
  }
  return address;
}

}  // namespace korvane::xray
