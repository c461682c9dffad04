#include "runtime/proto_decode.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/utf8.h"

namespace korvane::runtime {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr std::string_view decode_failure_prefix = "failed to decode Protobuf message: ";

enum class WireType : std::uint8_t {
  varint = 0,
  sixty_four_bit = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  thirty_two_bit = 5,
};

std::string_view wire_type_name(WireType wire) {
  switch (wire) {
    case WireType::varint:
      return "Varint";
    case WireType::sixty_four_bit:
      return "SixtyFourBit";
    case WireType::length_delimited:
      return "LengthDelimited";
    case WireType::start_group:
      return "StartGroup";
    case WireType::end_group:
      return "EndGroup";
    case WireType::thirty_two_bit:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

WireType wire_type_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM:
      return WireType::varint;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return WireType::sixty_four_bit;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return WireType::thirty_two_bit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::length_delimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::start_group;
  }
  return WireType::length_delimited;
}

// A fault found in the input, with the fields that enclose it, innermost first.
struct Fault {
  std::string text;
  std::vector<std::pair<std::string_view, std::string_view>> path;
};

template <class T = void>
using Walked = std::expected<T, Fault>;

std::unexpected<Fault> fault(std::string text) {
  return std::unexpected(Fault{std::move(text), {}});
}

// The walk never reads past `limit`, the end of the message (or packed run) being walked; a
// read that would cross it inside the input is a length beyond its message, one that would
// cross the end of the input is truncated input.
struct Cursor {
  const unsigned char* pos;
  const unsigned char* limit;
  const unsigned char* end;
};

Walked<std::uint64_t> read_varint(Cursor& c) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.pos == c.limit) {
      return fault(c.limit == c.end ? "invalid varint" : "delimited length exceeded");
    }
    const unsigned char byte = *c.pos++;
    // The tenth byte holds the 64th bit only.
    if (i == 9 && byte > 1) return fault("invalid varint");
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) return value;
  }
  return fault("invalid varint");
}

Walked<> skip_bytes(Cursor& c, std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(c.end - c.pos)) return fault("buffer underflow");
  if (count > static_cast<std::uint64_t>(c.limit - c.pos)) {
    return fault("delimited length exceeded");
  }
  c.pos += count;
  return {};
}

// Reads a length prefix and checks that the bytes it announces are there.
Walked<std::uint64_t> read_length(Cursor& c) {
  const unsigned char* start = c.pos;
  auto length = read_varint(c);
  if (!length) return length;
  // A length is a 32-bit size: at most five bytes, as the message parser requires.
  if (c.pos - start > 5) return fault("invalid varint");
  const Cursor before = c;
  if (auto skipped = skip_bytes(c, *length); !skipped) return propagate(skipped);
  c = before;
  return length;
}

struct Key {
  std::uint32_t number;
  WireType wire;
};

Walked<Key> read_key(Cursor& c) {
  const unsigned char* start = c.pos;
  auto value = read_varint(c);
  if (!value) return propagate(value);
  if (*value > UINT32_MAX) return fault(fmt::format("invalid key value: {}", *value));
  // A 32-bit key takes at most five bytes; the message parser refuses longer encodings.
  if (c.pos - start > 5) return fault("invalid varint");
  const auto wire = static_cast<std::uint32_t>(*value & 7);
  if (wire > 5) return fault(fmt::format("invalid wire type value: {}", wire));
  const auto number = static_cast<std::uint32_t>(*value >> 3);
  if (number == 0) return fault("invalid tag value: 0");
  return Key{number, static_cast<WireType>(wire)};
}

Walked<> enter(int depth) {
  if (depth > decode_recursion_limit) return fault("recursion limit reached");
  return {};
}

Walked<> walk_fields(Cursor& c, const Descriptor* message, int depth,
                     std::optional<std::uint32_t> group);

// Walks the bytes of the next `length` bytes as `message`.
Walked<> walk_nested(Cursor& c, std::uint64_t length, const Descriptor* message, int depth) {
  const unsigned char* outer_limit = c.limit;
  c.limit = c.pos + length;
  auto walked = walk_fields(c, message, depth, std::nullopt);
  c.limit = outer_limit;
  return walked;
}

// Skips one value of a wire type whose length the type fixes or the value itself ends: varint,
// 64-bit or 32-bit (the only forms a packed run holds).
Walked<> skip_scalar(Cursor& c, WireType wire) {
  if (wire == WireType::sixty_four_bit) return skip_bytes(c, 8);
  if (wire == WireType::thirty_two_bit) return skip_bytes(c, 4);
  if (auto value = read_varint(c); !value) return propagate(value);
  return {};
}

Walked<> skip_value(Cursor& c, Key key, int depth) {
  switch (key.wire) {
    case WireType::varint:
    case WireType::sixty_four_bit:
    case WireType::thirty_two_bit:
      return skip_scalar(c, key.wire);
    case WireType::length_delimited: {
      auto length = read_length(c);
      if (!length) return propagate(length);
      return skip_bytes(c, *length);
    }
    case WireType::start_group:
      if (auto entered = enter(depth + 1); !entered) return entered;
      return walk_fields(c, nullptr, depth + 1, key.number);
    case WireType::end_group:
      break;
  }
  return fault("unexpected end group tag");
}

// A packed run of `element` values, which a packable field's type makes varint, 64-bit or 32-bit.
Walked<> walk_packed(Cursor& c, WireType element) {
  auto length = read_length(c);
  if (!length) return propagate(length);
  const unsigned char* outer_limit = c.limit;
  c.limit = c.pos + *length;
  Walked<> walked;
  while (walked && c.pos != c.limit) walked = skip_scalar(c, element);
  c.limit = outer_limit;
  return walked;
}

Walked<> walk_length_delimited(Cursor& c, const FieldDescriptor& field, int depth) {
  if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
    if (auto entered = enter(depth + 1); !entered) return entered;
  }
  auto length = read_length(c);
  if (!length) return propagate(length);
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return walk_nested(c, *length, field.message_type(), depth + 1);
    case FieldDescriptor::TYPE_STRING:
      if (first_invalid_utf8({reinterpret_cast<const char*>(c.pos), *length})) {
        return fault("invalid string value: data is not UTF-8 encoded");
      }
      break;
    default:
      break;
  }
  c.pos += *length;
  return {};
}

Walked<> walk_value(Cursor& c, const FieldDescriptor& field, WireType wire, int depth) {
  const WireType expected = wire_type_of(field);
  if (wire == WireType::length_delimited && expected != WireType::length_delimited &&
      field.is_packable()) {
    return walk_packed(c, expected);
  }
  if (wire != expected) {
    return fault(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire),
                             wire_type_name(expected)));
  }
  switch (expected) {
    case WireType::varint:
    case WireType::sixty_four_bit:
    case WireType::thirty_two_bit:
      return skip_scalar(c, expected);
    case WireType::length_delimited:
      return walk_length_delimited(c, field, depth);
    case WireType::start_group:
      if (auto entered = enter(depth + 1); !entered) return entered;
      return walk_fields(c, field.message_type(), depth + 1, field.number());
    case WireType::end_group:
      break;
  }
  return fault("unexpected end group tag");
}

// A field of a oneof is named by its oneof; proto3 optional fields by their own name.
std::string_view path_name(const FieldDescriptor& field) {
  if (const auto* oneof = field.real_containing_oneof()) return oneof->name();
  return field.name();
}

// Walks the fields of `message` (nullptr: a group of unknown fields) up to the cursor's limit,
// or, inside a group, up to the group's end.
Walked<> walk_fields(Cursor& c, const Descriptor* message, int depth,
                     std::optional<std::uint32_t> group) {
  while (group || c.pos != c.limit) {
    auto key = read_key(c);
    if (!key) return propagate(key);
    if (key->wire == WireType::end_group && group) {
      if (key->number == *group) return {};
      return fault("unexpected end group tag");
    }
    const FieldDescriptor* field =
        message ? message->FindFieldByNumber(static_cast<int>(key->number)) : nullptr;
    if (!field) {
      // An end-group tag outside any group falls through here as well.
      if (auto skipped = skip_value(c, *key, depth); !skipped) return skipped;
      continue;
    }
    if (auto walked = walk_value(c, *field, key->wire, depth); !walked) {
      walked.error().path.emplace_back(message->name(), path_name(*field));
      return walked;
    }
  }
  return {};
}

Status decode_failure(std::string_view detail) {
  return {StatusCode::internal, fmt::format("{}{}", decode_failure_prefix, detail)};
}

Status decode_failure(const Fault& fault) {
  std::string message(decode_failure_prefix);
  for (const auto& [message_name, field_name] : fault.path) {
    fmt::format_to(std::back_inserter(message), "{}.{}: ", message_name, field_name);
  }
  message += fault.text;
  return {StatusCode::internal, std::move(message)};
}

}  // namespace

Result<void> strict_decode(std::string_view bytes, google::protobuf::Message& out) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(decode_failure("message too large"));
  }
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  Cursor cursor{begin, begin + bytes.size(), begin + bytes.size()};
  if (auto walked = walk_fields(cursor, out.GetDescriptor(), 0, std::nullopt); !walked) {
    return std::unexpected(decode_failure(walked.error()));
  }
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The walk accepts only what the parser takes; this is a safety net, not a path.
    out.Clear();
    return std::unexpected(decode_failure(fmt::format("{}: invalid message", out.GetTypeName())));
  }
  return {};
}

}  // namespace korvane::runtime
