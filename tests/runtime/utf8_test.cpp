/*
 * Checks single-character UTF-8 decoding, the search for the first bad byte in a text and the
 * continuation-byte test against fixed byte sequences. The decoder's edge cases stand in a
 * compile-time table that one test walks, while the other tests carry their own inputs. No state
 * is shared, so the tests can run in any order.
 */
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::runtime {
namespace {

using namespace std::string_view_literals;

// The bytes are a string_view because the NUL row needs its length kept: "\0"sv is one byte long,
// while a plain literal would convert to an empty view.
struct CharCase {
  const char* name;
  std::string_view bytes;
  std::optional<char32_t> code_point;  // nullopt: not a well-formed character
  // Stays 0 in rows without a code point, where it is not compared.
  std::size_t length = 0;
};

// The edges of each form: the smallest and largest code point, the overlong form just below,
// the surrogates, the end of Unicode, truncation and a bad continuation byte.
constexpr CharCase char_cases[] = {
    {"NUL", "\0"sv, U'\0', 1},
    {"largest one-byte", "\x7f", U'\x7f', 1},
    {"lone continuation byte", "\x80", std::nullopt},
    {"overlong two-byte NUL", "\xc0\x80", std::nullopt},
    {"overlong two-byte 7F", "\xc1\xbf", std::nullopt},
    {"smallest two-byte", "\xc2\x80", U'\x80', 2},
    {"largest two-byte", "\xdf\xbf", U'\x7ff', 2},
    {"overlong three-byte", "\xe0\x9f\xbf", std::nullopt},
    {"smallest three-byte", "\xe0\xa0\x80", U'\x800', 3},
    {"last before the surrogates", "\xed\x9f\xbf", U'\xd7ff', 3},
    {"first surrogate", "\xed\xa0\x80", std::nullopt},
    {"last surrogate", "\xed\xbf\xbf", std::nullopt},
    {"first after the surrogates", "\xee\x80\x80", U'\xe000', 3},
    {"largest three-byte", "\xef\xbf\xbf", U'\xffff', 3},
    {"overlong four-byte", "\xf0\x8f\xbf\xbf", std::nullopt},
    {"smallest four-byte", "\xf0\x90\x80\x80", U'\x10000', 4},
    {"largest code point", "\xf4\x8f\xbf\xbf", U'\x10ffff', 4},
    {"above the largest code point", "\xf4\x90\x80\x80", std::nullopt},
    {"lead byte F5", "\xf5\x80\x80\x80", std::nullopt},
    {"lead byte FF", "\xff", std::nullopt},
    {"truncated two-byte", "\xc3", std::nullopt},
    {"truncated four-byte", "\xf0\x9f\x98", std::nullopt},
    {"bad third byte", "\xe2\x82\x41", std::nullopt},
    {"bad fourth byte", "\xf0\x9f\x98\xc0", std::nullopt},
    {"euro sign", "\xe2\x82\xac", U'\x20ac', 3},
    {"emoji", "\xf0\x9f\x98\x80", U'\x1f600', 4},
};

TEST(DecodeUtf8Char, EdgesOfEachForm) {
  for (const auto& c : char_cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_utf8_char(c.bytes, 0);
    // Presence is compared first and ends the test on a mismatch, so that the dereference of
    // c.code_point below is valid.
    ASSERT_EQ(decoded.has_value(), c.code_point.has_value());
    if (!decoded) continue;
    EXPECT_EQ(decoded->code_point, *c.code_point);
    EXPECT_EQ(decoded->length, c.length);
  }
}

// Offsets in the text: 0 is 'a', 1 and 2 hold C3 A9, 3 and 4 hold E2 82. C3 gives the bits 00011
// and A9 gives 101001, which join to E9.
TEST(DecodeUtf8Char, ReadsAtTheOffsetAndNeverPastTheEnd) {
  const std::string text = "a\xc3\xa9\xe2\x82";
  const auto e_acute = decode_utf8_char(text, 1);
  ASSERT_TRUE(e_acute);
  EXPECT_EQ(e_acute->code_point, U'\xe9');
  EXPECT_EQ(e_acute->length, 2u);
  // Two bytes of a three-byte form stand at the end: not a character.
  EXPECT_FALSE(decode_utf8_char(text, 3));
}

// The offset is that of the character's first byte, even if a later byte spoils it: in the
// surrogate row ED stands at 4 and is reported, not A0 at 5. A truncated end is reported at its
// lead byte too, not at the text's size.
TEST(FirstInvalidUtf8, OffsetOfTheFirstBadByte) {
  const struct {
    std::string_view text;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"", std::nullopt},
      {"plain ASCII", std::nullopt},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
      {"\xff", 0},
      {"ab\xc3", 2},
      {"ab\xc3\xa9\xed\xa0\x80", 4},
      {"\xc3\xa9\x80", 2},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, which keeps the trace readable for malformed text.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(first_invalid_utf8(c.text), c.offset);
  }
}

// Tests both sides of each edge of the range 80 to BF. Where char is signed these bytes are
// negative, so the function has to look at the bits and not at the plain value.
TEST(IsUtf8Continuation, OnlyBytesOfTheForm10xxxxxx) {
  EXPECT_FALSE(is_utf8_continuation('\x7f'));
  EXPECT_TRUE(is_utf8_continuation('\x80'));
  EXPECT_TRUE(is_utf8_continuation('\xbf'));
  EXPECT_FALSE(is_utf8_continuation('\xc0'));
  EXPECT_FALSE(is_utf8_continuation('a'));
}

}  // namespace
}  // namespace korvane::runtime
