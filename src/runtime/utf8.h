// The one UTF-8 decoder of the agent, as RFC 3629 defines the form: no overlong encodings, no
// surrogates, nothing above U+10FFFF. Inline, since the strict message decoder runs it over every
// text field it receives.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvane::runtime {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // in bytes, 1 to 4
};

// The well-formed character that begins at byte `offset` of `text` (which must lie inside it), or
// nullopt when the bytes there are not one.
inline std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[offset + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char second_min = 0x80;  // bounds of the second byte, which rule out overlong forms,
  unsigned char second_max = 0xBF;  // surrogates and code points above U+10FFFF
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code_point = b0 & 0x0F;
    if (b0 == 0xE0) second_min = 0xA0;
    if (b0 == 0xED) second_max = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code_point = b0 & 0x07;
    if (b0 == 0xF0) second_min = 0x90;
    if (b0 == 0xF4) second_max = 0x8F;
  } else {
    return std::nullopt;
  }
  if (text.size() - offset < length) return std::nullopt;
  if (byte(1) < second_min || byte(1) > second_max) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte(k) & 0x3F);
  }
  return Utf8Char{code_point, length};
}

// The offset of the first byte that does not begin a well-formed character, if any.
inline std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8_char(text, i);
    if (!decoded) return i;
    i += decoded->length;
  }
  return std::nullopt;
}

// A byte that continues a character rather than beginning one.
inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace korvane::runtime
