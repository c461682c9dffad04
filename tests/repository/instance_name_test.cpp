#include "repository/instance_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace korvane::repository {
namespace {

constexpr std::uint64_t max_id = std::numeric_limits<std::uint64_t>::max();

TEST(InstanceName, FormsUserIdUnderscoreInstanceIdAtDomain) {
  const struct {
    std::uint64_t user_id, proxy_instance_id;
    std::string_view name;
  } cases[] = {
      {42, 7, "42_7@korvane.internal"},
      {0, 0, "0_0@korvane.internal"},
      {max_id, max_id, "18446744073709551615_18446744073709551615@korvane.internal"},
      {4294967296u, 2147483648u, "4294967296_2147483648@korvane.internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(instance_name(c.user_id, c.proxy_instance_id), c.name);
    EXPECT_EQ(parse_instance_tag(c.name), (InstanceIds{c.user_id, c.proxy_instance_id}));
  }
}

TEST(InstanceName, ParsesOnlyTwoUnsignedDecimalPiecesBeforeTheFirstAt) {
  const struct {
    std::string_view tag;
    std::optional<InstanceIds> ids;
  } cases[] = {
      {"12_34@korvane.internal", InstanceIds{12, 34}},
      {"12_34", InstanceIds{12, 34}},
      {"12_34@x@y", InstanceIds{12, 34}},
      {"12_34@", InstanceIds{12, 34}},
      {"+12_34", InstanceIds{12, 34}},
      {"12_+34@d", InstanceIds{12, 34}},
      {"007_08", InstanceIds{7, 8}},
      {"18446744073709551615_0", InstanceIds{max_id, 0}},
      {"18446744073709551616_0", std::nullopt},  // 2^64
      {"0_99999999999999999999", std::nullopt},
      {"-1_34", std::nullopt},
      {"_34", std::nullopt},
      {"12_", std::nullopt},
      {"_", std::nullopt},
      {"1_2_3", std::nullopt},
      {"12__34", std::nullopt},
      {"++1_2", std::nullopt},
      {"+_2", std::nullopt},
      {"1 _2", std::nullopt},
      {" 1_2", std::nullopt},
      {"1_2 ", std::nullopt},
      {"1_0x2", std::nullopt},
      {"1234", std::nullopt},
      {"", std::nullopt},
      {"@1_2", std::nullopt},
      {"direct", std::nullopt},
      {"out_main", std::nullopt},
      {"1_2\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag));
    EXPECT_EQ(parse_instance_tag(c.tag), c.ids);
  }
}

}  // namespace
}  // namespace korvane::repository
