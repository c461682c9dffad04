// Request metadata as sent on a gRPC call: ASCII keys with their values, in insertion order, and
// the one rule for what a value may hold.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::runtime {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// What becomes of a metadata value. A value may hold any byte but the control bytes other than
// tab (0 to 8, 10 to 31) and 127. gRPC's library sends printable ASCII only (32 to 126) and aborts
// the process on anything else, so a valid value holding a tab or a byte above 127 is refused
// before the call starts rather than sent.
enum class MetadataValue { sendable, valid_not_sendable, invalid };

inline MetadataValue check_metadata_value(std::string_view value) {
  auto verdict = MetadataValue::sendable;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return MetadataValue::invalid;
    if (byte == '\t' || byte > 0x7F) verdict = MetadataValue::valid_not_sendable;
  }
  return verdict;
}

}  // namespace korvane::runtime
