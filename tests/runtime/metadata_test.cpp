#include "runtime/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::runtime {
namespace {

// Every byte on its own, between two letters: control bytes other than tab, and 127, are invalid;
// tab and the bytes above 127 are valid but gRPC's library cannot send them; the rest is sent.
TEST(CheckMetadataValue, EveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string value = std::string("a") + static_cast<char>(byte) + "b";
    MetadataValue expected = MetadataValue::sendable;
    if ((byte < 32 && byte != 9) || byte == 127) {
      expected = MetadataValue::invalid;
    } else if (byte == 9 || byte > 127) {
      expected = MetadataValue::valid_not_sendable;
    }
    EXPECT_EQ(check_metadata_value(value), expected);
  }
}

TEST(CheckMetadataValue, AnInvalidByteOutweighsAnUnsendableOne) {
  EXPECT_EQ(check_metadata_value(""), MetadataValue::sendable);
  EXPECT_EQ(check_metadata_value("caf\xc3\xa9\n"), MetadataValue::invalid);
  EXPECT_EQ(check_metadata_value("\ncaf\xc3\xa9"), MetadataValue::invalid);
  EXPECT_EQ(check_metadata_value("tab\there \xc3\xa9"), MetadataValue::valid_not_sendable);
}

}  // namespace
}  // namespace korvane::runtime
