#include "agent/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <bitset>
#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/utf8.h"

namespace korvane::agent {
namespace {

using runtime::Status;
using runtime::StatusCode;

// ---- file --------------------------------------------------------------------------------------

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

runtime::Result<std::string> read_all(int fd) {
  constexpr std::size_t chunk = 64 * 1024;
  std::string text;
  for (;;) {
    const std::size_t used = text.size();
    text.resize(used + chunk);
    const ssize_t n = ::read(fd, text.data() + used, chunk);
    if (n < 0) {
      const int error_number = errno;
      text.resize(used);
      if (error_number == EINTR) continue;
      return std::unexpected(runtime::os_error(error_number));
    }
    text.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return text;
  }
}

asio::awaitable<runtime::Result<std::string>> read_config_file_on_pool(std::string path) {
  co_return read_config_file(path);
}

// ---- JSON --------------------------------------------------------------------------------------

// The reader's input. RapidJSON takes a NUL from Peek() for the end of the text, so a NUL byte
// inside the text is shown to it as another control byte, which no JSON token accepts: text
// after such a byte can then never pass for the end of the document.
class TextStream {
 public:
  using Ch = char;

  explicit TextStream(std::string_view text) : text_(text) {}

  Ch Peek() const {
    if (position_ == text_.size()) return '\0';
    const char c = text_[position_];
    return c == '\0' ? '\x01' : c;
  }
  Ch Take() {
    const Ch c = Peek();
    if (position_ < text_.size()) ++position_;
    return c;
  }
  std::size_t Tell() const { return position_; }

  // Only used by in-place parsing, which is never enabled.
  Ch* PutBegin() {
    RAPIDJSON_ASSERT(false);
    return nullptr;
  }
  void Put(Ch) { RAPIDJSON_ASSERT(false); }
  void Flush() { RAPIDJSON_ASSERT(false); }
  std::size_t PutEnd(Ch*) {
    RAPIDJSON_ASSERT(false);
    return 0;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

constexpr std::size_t field_count = 6;
constexpr std::array<std::string_view, field_count> field_names = {"id",
                                                                   "secret",
                                                                   "spawn_limit",
                                                                   "control_endpoint",
                                                                   "xray_endpoint",
                                                                   "inbound_socks5_udp_enabled"};
constexpr std::size_t spawn_limit_field = 2;
constexpr std::size_t udp_field = 5;

// A value as the reader reports it.
struct JsonNull {};
struct JsonNumber {
  std::string_view text;
};
struct JsonString {
  std::string_view text;
};
struct JsonMap {};
struct JsonSequence {};
using JsonValue = std::variant<JsonNull, bool, JsonNumber, JsonString, JsonMap, JsonSequence>;

bool is_integer_text(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}

// `show_strings` is off where a misplaced string could be the secret.
std::string describe(const JsonValue& value, bool show_strings) {
  struct Describe {
    bool show_strings;
    std::string operator()(JsonNull) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(JsonNumber n) const {
      return fmt::format("{} `{}`", is_integer_text(n.text) ? "integer" : "floating point", n.text);
    }
    std::string operator()(JsonString s) const {
      return show_strings ? "string " + runtime::quoted(s.text) : "string";
    }
    std::string operator()(JsonMap) const { return "map"; }
    std::string operator()(JsonSequence) const { return "sequence"; }
  };
  return std::visit(Describe{show_strings}, value);
}

std::string invalid_type(const JsonValue& found, std::string_view expected, bool show_strings) {
  return fmt::format("invalid type: {}, expected {}", describe(found, show_strings), expected);
}

// The value of an integer text from 0 to 4294967295 ("-0" included), else nullopt.
std::optional<std::uint32_t> to_u32(std::string_view integer) {
  const bool negative = integer.starts_with('-');
  const std::string_view digits = negative ? integer.substr(1) : integer;
  std::uint64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// SAX handler that fills a Config from the object form or the array form. Values of unknown keys
// are read through and dropped; `skip_depth` counts the containers open inside such a value.
class ConfigHandler {
 public:
  bool Null() { return value(JsonNull{}); }
  bool Bool(bool b) { return value(b); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return value(JsonNumber{{text, length}});
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    if (!check_string(s)) return false;
    return value(JsonString{s});
  }
  bool StartObject() { return open(JsonMap{}); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view key(text, length);
    if (!check_string(key)) return false;
    if (skip_depth_ > 0) return true;
    return begin_member(key);
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JsonSequence{}); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Numbers arrive as raw text only; these are never called.
  bool Int(int) { return unreachable_number(); }
  bool Uint(unsigned) { return unreachable_number(); }
  bool Int64(std::int64_t) { return unreachable_number(); }
  bool Uint64(std::uint64_t) { return unreachable_number(); }
  bool Double(double) { return unreachable_number(); }

  Config& config() { return config_; }
  const std::string& error() const { return error_; }

  // The known field whose value is being read, if any; for errors the reader finds in a value.
  std::optional<std::string_view> field_being_read() const {
    if (skip_depth_ > 0) return std::nullopt;
    if (form_ == Form::object && awaiting_value_) return field_names[field_];
    if (form_ == Form::array && elements_ < field_count) return field_names[elements_];
    return std::nullopt;
  }

 private:
  enum class Form { none, object, array };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool unreachable_number() { return fail("number not reported as text"); }

  // RapidJSON passes escapes that encode a lone low surrogate through as bytes that are not UTF-8.
  bool check_string(std::string_view s) {
    if (!runtime::first_invalid_utf8(s)) return true;
    return fail("lone surrogate in hex escape");
  }

  bool open(const JsonValue& container) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (form_ == Form::none) {
      form_ = std::holds_alternative<JsonMap>(container) ? Form::object : Form::array;
      return true;
    }
    if (form_ == Form::object && dropping_value_) {
      dropping_value_ = false;
      skip_depth_ = 1;
      return true;
    }
    return value(container);
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (form_ == Form::object) return check_all_fields_present();
    if (elements_ < field_count) {
      return fail(fmt::format("invalid length {}, expected struct Config with {} elements",
                              elements_, field_count));
    }
    return true;
  }

  bool begin_member(std::string_view key) {
    for (std::size_t i = 0; i < field_count; ++i) {
      if (key != field_names[i]) continue;
      if (seen_[i]) return fail(fmt::format("duplicate field `{}`", field_names[i]));
      seen_[i] = true;
      field_ = i;
      awaiting_value_ = true;
      return true;
    }
    dropping_value_ = true;
    return true;
  }

  bool check_all_fields_present() {
    for (std::size_t i = 0; i < field_count; ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", field_names[i]));
    }
    return true;
  }

  bool value(const JsonValue& v) {
    if (skip_depth_ > 0) return true;
    switch (form_) {
      case Form::none:
        return fail(invalid_type(v, "struct Config", true));
      case Form::object:
        if (dropping_value_) {
          dropping_value_ = false;
          return true;
        }
        awaiting_value_ = false;
        return assign(field_, v);
      case Form::array:
        if (elements_ == field_count) return fail("trailing characters");
        return assign(elements_++, v);
    }
    return false;
  }

  // A value of the wrong kind or range is reported with the name of its field.
  bool fail_field(std::size_t field, std::string_view message) {
    return fail(fmt::format("{}: {}", field_names[field], message));
  }

  bool assign(std::size_t field, const JsonValue& v) {
    constexpr std::string_view u32 = "an unsigned 32-bit integer";
    const bool show_strings = form_ == Form::object;
    if (field == spawn_limit_field) {
      const auto* number = std::get_if<JsonNumber>(&v);
      if (!number || !is_integer_text(number->text)) {
        return fail_field(field, invalid_type(v, u32, show_strings));
      }
      const auto limit = to_u32(number->text);
      if (!limit) {
        return fail_field(
            field, fmt::format("invalid value: integer `{}`, expected {}", number->text, u32));
      }
      config_.spawn_limit = *limit;
      return true;
    }
    if (field == udp_field) {
      const auto* flag = std::get_if<bool>(&v);
      if (!flag) return fail_field(field, invalid_type(v, "a boolean", show_strings));
      config_.inbound_socks5_udp_enabled = *flag;
      return true;
    }
    const auto* text = std::get_if<JsonString>(&v);
    if (!text) return fail_field(field, invalid_type(v, "a string", show_strings));
    text_field(field) = std::string(text->text);
    return true;
  }

  std::string& text_field(std::size_t field) {
    switch (field) {
      case 0:
        return config_.id;
      case 1:
        return config_.secret;
      case 3:
        return config_.control_endpoint;
      default:
        return config_.xray_endpoint;
    }
  }

  Config config_;
  std::bitset<field_count> seen_;
  Form form_ = Form::none;
  std::size_t field_ = 0;        // object form: the known field whose value comes next
  bool awaiting_value_ = false;  // object form: that value has not been read yet
  bool dropping_value_ = false;  // object form: the next value belongs to an unknown key
  std::size_t skip_depth_ = 0;
  std::size_t elements_ = 0;  // array form: values read so far
  std::string error_;
};

// 1-based line and column of the byte at `offset`; columns count characters.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if (!runtime::is_utf8_continuation(text[i])) {
      ++column;
    }
  }
  return {line, column};
}

char previous_token_char(std::string_view text, std::size_t offset) {
  for (std::size_t i = std::min(offset, text.size()); i > 0; --i) {
    const char c = text[i - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return '\0';
}

std::string syntax_error_description(rapidjson::ParseErrorCode code, std::string_view text,
                                     std::size_t offset) {
  const bool at_end = offset >= text.size();
  const char here = at_end ? '\0' : text[offset];
  const char before = previous_token_char(text, offset);
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return at_end ? "EOF while parsing a value" : "expected value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case rapidjson::kParseErrorValueInvalid:
      if (at_end) return before == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
      if (here == ']' && before == ',') return "trailing comma";
      return "expected value";
    case rapidjson::kParseErrorObjectMissName:
      if (at_end) return "EOF while parsing an object";
      if (here == '}' && before == ',') return "trailing comma";
      return "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "EOF while parsing a string";
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (static_cast<unsigned char>(here) < 0x20) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "lone leading surrogate in hex escape";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return rapidjson::GetParseError_En(code);
  }
}

Status json_error(std::string_view description, std::string_view text, std::size_t offset) {
  const auto [line, column] = line_and_column(text, offset);
  return {StatusCode::invalid_argument,
          fmt::format("{} at line {} column {}", description, line, column)};
}

runtime::Result<Config> parse_json(std::string_view text) {
  // Editors that add one hide it; the reader alone would only say that no value was found.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json_error(
        "unexpected UTF-8 byte-order mark (the file must be saved without one)", text, 0));
  }
  constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  TextStream stream(text);
  ConfigHandler handler;
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
  if (!result.IsError()) return std::move(handler.config());
  if (result.Code() == rapidjson::kParseErrorTermination) {
    return std::unexpected(json_error(handler.error(), text, result.Offset()));
  }
  std::string description = syntax_error_description(result.Code(), text, result.Offset());
  const auto field = handler.field_being_read();
  if (result.Code() == rapidjson::kParseErrorNumberTooBig && field) {
    description = fmt::format("{}: {}", *field, description);
  }
  return std::unexpected(json_error(description, text, result.Offset()));
}

// ---- base64 ------------------------------------------------------------------------------------

int base64_symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status base64_error(std::string message) {
  return {StatusCode::invalid_argument, std::move(message)};
}

// The character taken out of the configured secret before decoding. Error texts give offsets as
// the secret stands in the file, so offsets into what is left are moved back past it.
struct RemovedCharacter {
  std::size_t offset = 0;
  std::size_t length = 0;

  std::size_t configured_offset(std::size_t i) const { return i < offset ? i : i + length; }
};

// Strict RFC 4648 decoding: whole four-symbol groups, "=" only as the needed padding of the last
// group, zero spare bits. No symbol of the text is quoted except an invalid one.
runtime::Result<std::string> decode_base64(std::string_view text, RemovedCharacter removed) {
  const auto at = [&](std::size_t i) { return removed.configured_offset(i); };
  if (text.size() % 4 != 0) {
    return std::unexpected(base64_error(fmt::format(
        "invalid base64 length {} ({} bytes as configured, less the character at offset {}): not "
        "a whole number of four-symbol groups",
        text.size(), text.size() + removed.length, removed.offset)));
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    std::size_t padding = 0;
    if (group + 4 == text.size()) {
      while (padding < 4 && text[text.size() - 1 - padding] == '=') ++padding;
    }
    if (padding > 2) {
      return std::unexpected(
          base64_error(fmt::format("invalid base64 padding at offset {}", at(group))));
    }
    std::uint32_t bits = 0;
    int last_value = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const char c = text[group + k];
      last_value = base64_symbol_value(c);
      if (last_value < 0) {
        return std::unexpected(base64_error(
            c == '=' ? fmt::format("invalid base64 padding at offset {}", at(group + k))
                     : fmt::format("invalid base64 symbol 0x{:02x} at offset {}",
                                   static_cast<unsigned char>(c), at(group + k))));
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(last_value);
    }
    const int spare_mask = padding == 1 ? 0x3 : padding == 2 ? 0xF : 0;
    if ((last_value & spare_mask) != 0) {
      return std::unexpected(base64_error(
          fmt::format("invalid base64 last symbol at offset {}: its unused bits are not zero",
                      at(group + 3 - padding))));
    }
    bits <<= 6 * padding;
    bytes.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) bytes.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<char>(bits & 0xFF));
  }
  return bytes;
}

Status secret_format_error(std::string_view reason) {
  return {StatusCode::invalid_argument,
          fmt::format("the configured secret cannot be unscrambled: {}", reason)};
}

struct Unscrambling {
  std::string rest;  // the secret without its scrambling character
  RemovedCharacter removed;
};

// Removes the one character that starts at `secret_scramble_offset`.
runtime::Result<Unscrambling> remove_scrambling_character(std::string_view scrambled) {
  constexpr std::size_t p = secret_scramble_offset;
  if (scrambled.size() <= p) {
    return std::unexpected(secret_format_error(fmt::format("it is not longer than {} bytes", p)));
  }
  if (runtime::is_utf8_continuation(scrambled[p])) {
    return std::unexpected(secret_format_error(fmt::format("byte {} is inside a character", p)));
  }
  const auto character = runtime::decode_utf8_char(scrambled, p);
  if (!character) {
    return std::unexpected(
        secret_format_error(fmt::format("byte {} does not begin a valid character", p)));
  }
  std::string rest(scrambled.substr(0, p));
  rest.append(scrambled.substr(p + character->length));
  return Unscrambling{std::move(rest), {p, character->length}};
}

// A secret written into the file as plain base64, without the scrambling character.
bool lacks_scrambling_character(std::string_view scrambled) {
  return !scrambled.empty() && decode_base64(scrambled, {}).has_value();
}

runtime::Result<std::string> check_secret_utf8(std::string secret) {
  if (const auto bad = runtime::first_invalid_utf8(secret)) {
    return runtime::failure(
        StatusCode::invalid_argument,
        fmt::format("the decoded secret is not valid UTF-8: invalid byte at offset {} of the "
                    "decoded bytes",
                    *bad));
  }
  return secret;
}

runtime::Result<std::string> unscramble(std::string_view scrambled) {
  auto unscrambling = remove_scrambling_character(scrambled);
  if (!unscrambling) return runtime::propagate(unscrambling);
  auto secret = decode_base64(unscrambling->rest, unscrambling->removed);
  if (!secret) {
    if (lacks_scrambling_character(scrambled)) {
      secret.error().message += fmt::format(
          "; as configured it is already whole base64 groups: the configured secret must carry "
          "one extra character at offset {}",
          secret_scramble_offset);
    }
    return secret;
  }
  return check_secret_utf8(std::move(*secret));
}

}  // namespace

runtime::Result<std::string> unscramble_secret(std::string_view scrambled) {
  auto secret = unscramble(scrambled);
  if (!secret) secret.error().message.insert(0, "secret: ");
  return secret;
}

runtime::Result<Config> parse_config(std::string_view text) {
  auto config = parse_json(text);
  if (!config) return config;
  auto secret = unscramble_secret(config->secret);
  if (!secret) return runtime::propagate(secret);
  config->secret = std::move(*secret);
  return config;
}

runtime::Result<std::string> read_config_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(runtime::os_error(errno));
  auto text = read_all(file.get());
  if (!text) return text;
  if (const auto bad = runtime::first_invalid_utf8(*text)) {
    return runtime::failure(
        StatusCode::invalid_argument,
        fmt::format("invalid data: the file is not valid UTF-8 (invalid byte at offset {})", *bad));
  }
  return text;
}

asio::awaitable<runtime::Result<Config>> load_from_json(std::string path,
                                                        asio::any_io_executor blocking_pool) {
  // co_spawn hands the result back through the caller's executor.
  runtime::Result<std::string> text = co_await asio::co_spawn(
      blocking_pool, read_config_file_on_pool(std::move(path)), asio::use_awaitable);
  if (!text) co_return runtime::propagate(text);
  co_return parse_config(*text);
}

}  // namespace korvane::agent
