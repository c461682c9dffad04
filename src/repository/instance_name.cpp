#include "repository/instance_name.h"

#include <fmt/format.h>

#include <charconv>

namespace korvane::repository {

namespace {

std::optional<std::uint64_t> parse_id(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  // from_chars would take a sign of its own; only digits may follow the optional "+".
  if (piece.empty() || piece.front() < '0' || piece.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string instance_name(std::uint64_t user_id, std::uint64_t proxy_instance_id) {
  return fmt::format("{}_{}@{}", user_id, proxy_instance_id, internal_mail_domain);
}

std::optional<InstanceIds> parse_instance_tag(std::string_view tag) {
  const std::string_view local = tag.substr(0, tag.find('@'));
  const auto separator = local.find('_');
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view first = local.substr(0, separator);
  const std::string_view second = local.substr(separator + 1);
  if (second.find('_') != std::string_view::npos) return std::nullopt;
  const auto user_id = parse_id(first);
  const auto proxy_instance_id = parse_id(second);
  if (!user_id || !proxy_instance_id) return std::nullopt;
  return InstanceIds{*user_id, *proxy_instance_id};
}

}  // namespace korvane::repository
