// The strict decoding of peer bytes as the fuzz targets check it: the invariants every decoded
// message must meet, and the stock parser's behaviour as the reference.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "runtime/proto_decode.h"

namespace korvane::fuzz {

// The stock parser files a known field that arrives with another wire type under unknown fields;
// after a strict decode, no unknown field anywhere may carry the number of a known one.
inline bool unknown_fields_are_unknown(const google::protobuf::Message& message) {
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  const google::protobuf::Descriptor& descriptor = *message.GetDescriptor();
  const google::protobuf::UnknownFieldSet& unknown = reflection.GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (descriptor.FindFieldByNumber(unknown.field(i).number()) != nullptr) return false;
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int k = 0; k < reflection.FieldSize(message, field); ++k) {
        if (!unknown_fields_are_unknown(reflection.GetRepeatedMessage(message, field, k))) {
          return false;
        }
      }
    } else if (!unknown_fields_are_unknown(reflection.GetMessage(message, field))) {
      return false;
    }
  }
  return true;
}

// Strictly decodes `bytes` into `out`. A failure must be the decoder's own description of a
// fault, never the parser refusing what the walk let through. Where the stock parser takes the
// bytes, the fault must be a known field of the wrong wire type, or a key beyond 32 bits or a
// varint beyond 64 bits, whose extra bits that parser drops. A success must hold no
// known field among the unknown ones and survive protobuf's own encoding and a second strict
// decode unchanged.
inline bool decode_checked(std::string_view bytes, google::protobuf::Message& out) {
  const auto decoded = runtime::strict_decode(bytes, out);
  if (!decoded) {
    const std::string& message = decoded.error().message;
    expect(decoded.error().code == runtime::StatusCode::internal, "a decode failure has code 13");
    expect(message.starts_with("failed to decode Protobuf message: "),
           "a decode failure names itself");
    expect(!message.ends_with(": invalid message"),
           "the strict walk accepted bytes that the protobuf parser refuses");
    const std::unique_ptr<google::protobuf::Message> stock(out.New());
    if (stock->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      expect(message.find(": invalid wire type: ") != std::string::npos ||
                 message.find(": invalid key value: ") != std::string::npos ||
                 message.ends_with(": invalid varint"),
             "the strict walk refuses what the protobuf parser takes only for a wire type, a "
             "key beyond 32 bits or a varint beyond 64 bits");
    }
    return false;
  }
  expect(unknown_fields_are_unknown(out), "a known field of another wire type is refused");
  const std::string encoded = out.SerializeAsString();
  const std::unique_ptr<google::protobuf::Message> again(out.New());
  expect(runtime::strict_decode(encoded, *again).has_value(),
         "protobuf's encoding of a decoded message decodes strictly");
  expect(google::protobuf::util::MessageDifferencer::Equals(out, *again),
         "a decoded message survives its encoding unchanged");
  return true;
}

}  // namespace korvane::fuzz

// The stock parser logs every text that is not UTF-8; its refusal is all that counts here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}
