// Strict decoding of protocol-buffers messages received from a peer. The stock parser files a
// field with the wrong wire type under unknown fields and says nothing about where a fault
// lies; here the bytes are first checked against the message's descriptor, so that a malformed
// message fails with a description of the fault and the fields that enclose it.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string_view>

#include "runtime/error.h"

namespace korvane::runtime {

// How deep messages and groups may nest inside the message being decoded.
inline constexpr int decode_recursion_limit = 100;

// Checks `bytes` against the descriptor of `out`, then parses them into `out` (replacing what
// it held). Known fields must carry their own wire type (repeated numeric fields also the packed
// form), texts must be UTF-8, unknown fields are skipped. On failure nothing of `out` may be used;
// the status is 13 with "failed to decode Protobuf message: ", then "Message.field: " for each
// enclosing field from the innermost outwards, then the fault.
Result<void> strict_decode(std::string_view bytes, google::protobuf::Message& out);

}  // namespace korvane::runtime
