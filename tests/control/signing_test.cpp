#include "control/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "korvane/service/proxy/inbound/inbound.pb.h"

namespace korvane::control {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(system_clock::duration since_epoch) {
  return system_clock::time_point{since_epoch};
}

// Digests computed outside the agent with `printf %s '<signing string>' | sha256sum`.
struct SignatureCase {
  std::string_view timestamp;
  std::string_view secret;
  std::string_view signing_string;
  std::string_view signature;
};

constexpr SignatureCase signature_cases[] = {
    {"1700000000", "s3cr3t", "0000s3cr3t170000",
     "a6efac40bb13b82a02b5f01ffcdba01ae92ddfd0c7de3683ae30d66f187df763"},
    {"1700000001", "s3cr3t", "0001s3cr3t170000",
     "9ee4f0a384532657946e81cda9f58afe375d6251a1e3cc99e0cdee10e51dde34"},
    {"1700000000", "other secret", "0000other secret170000",
     "7b5e460deb3f4b5bc7639ed8050b7a39c85ae73ce96e5fd6e44bb8ec8e2a3dd0"},
    {"1700000000", "", "0000170000",
     "c09dda4918bd9cf700428200240195055fe1bf3f939064b7b239cf91c079c1c7"},
    {"1234567", "s3cr3t", "7s3cr3t123456",
     "3dcd1528f1cdea39540ea9017dd74729a823c11cfb2e6a954aadc04cc7c6889e"},
    {"100000", "s3cr3t", "s3cr3t100000",
     "3a9529940e148f262c34c935173af7151fd2420ff8d4b5308607fbd0f9b12627"},
    {"1700000000",
     "s\xc3\xa9"
     "cret",
     "0000s\xc3\xa9"
     "cret170000",
     "2a9b0318c2b13131a97884c8f343e14fb9b7abb7a757141d5cd693d4cb2bcccb"},
};

TEST(Signing, SigningStringAndSignatureMatchIndependentVectors) {
  for (const auto& c : signature_cases) {
    SCOPED_TRACE(std::string(c.signing_string));
    EXPECT_EQ(signing_string(c.timestamp, c.secret), c.signing_string);
    const auto digest = signature(c.timestamp, c.secret);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, c.signature);
  }
}

TEST(Signing, MetadataHoldsTheThreeEntriesInOrder) {
  const auto metadata = sign_metadata("node-1", "s3cr3t", at(seconds{1700000000}));
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message;
  const runtime::Metadata expected = {
      {"x-node-id", "node-1"},
      {"x-timestamp", "1700000000"},
      {"x-signature", "a6efac40bb13b82a02b5f01ffcdba01ae92ddfd0c7de3683ae30d66f187df763"},
  };
  EXPECT_EQ(*metadata, expected);
}

TEST(Signing, FractionOfTheSecondIsDropped) {
  const struct {
    system_clock::duration since_epoch;
    std::string_view timestamp;
  } cases[] = {
      {seconds{1700000000} + milliseconds{999}, "1700000000"},
      {seconds{1700000000} + nanoseconds{1}, "1700000000"},
      {seconds{1700000001} - nanoseconds{1}, "1700000000"},
      {seconds{1700000001}, "1700000001"},
      {seconds{100000} + milliseconds{500}, "100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.timestamp));
    const auto metadata = sign_metadata("node", "s3cr3t", at(c.since_epoch));
    ASSERT_TRUE(metadata.has_value()) << metadata.error().message;
    ASSERT_EQ(metadata->size(), 3u);
    EXPECT_EQ((*metadata)[1].second, c.timestamp);
    EXPECT_EQ((*metadata)[2].second, signature(c.timestamp, "s3cr3t").value());
  }
}

TEST(Signing, SameSecondGivesSameSignatureAndNextSecondAnother) {
  const auto first = sign_metadata("node", "s3cr3t", at(seconds{1700000000} + milliseconds{1}));
  const auto second = sign_metadata("node", "s3cr3t", at(seconds{1700000000} + milliseconds{998}));
  const auto later = sign_metadata("node", "s3cr3t", at(seconds{1700000001}));
  ASSERT_TRUE(first && second && later);
  EXPECT_EQ(*first, *second);
  EXPECT_NE((*first)[2].second, (*later)[2].second);
}

TEST(Signing, NodeIdDoesNotEnterTheSignature) {
  const auto a = sign_metadata("node-a", "s3cr3t", at(seconds{1700000000}));
  const auto b = sign_metadata("node-b", "s3cr3t", at(seconds{1700000000}));
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[2].second, (*b)[2].second);
}

TEST(Signing, ClockThatCannotGiveATimestampFailsWithInternal) {
  const system_clock::duration cases[] = {-nanoseconds{1}, -seconds{1}, -seconds{1700000000},
                                          seconds{0}, seconds{99999}};
  for (const auto since_epoch : cases) {
    SCOPED_TRACE(since_epoch.count());
    const auto metadata = sign_metadata("node", "s3cr3t", at(since_epoch));
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(metadata.error().code, runtime::StatusCode::internal);
    EXPECT_TRUE(metadata.error().message.starts_with("Failed to get current timestamp: "))
        << metadata.error().message;
  }
}

TEST(Signing, ClockIsCheckedBeforeTheNodeId) {
  const auto metadata = sign_metadata("bad\nnode", "s3cr3t", at(-seconds{1}));
  ASSERT_FALSE(metadata.has_value());
  EXPECT_EQ(metadata.error().code, runtime::StatusCode::internal);
}

TEST(Signing, NodeIdMustBeAValidMetadataValue) {
  const struct {
    std::string node_id;
    bool accepted;
  } cases[] = {
      {"", true},
      {"node\tid", true},
      {"caf\xc3\xa9", true},  // é as its UTF-8 bytes
      {std::string("\x80\xff", 2), true},
      {" ~", true},
      {"node\nid", false},
      {"node\rid", false},
      {"node\x7fid", false},
      {std::string("node\0id", 7), false},
      {"\x08", false},
      {"\x0b", false},
      {"\x1f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.node_id));
    const auto metadata = sign_metadata(c.node_id, "s3cr3t", at(seconds{1700000000}));
    if (c.accepted) {
      ASSERT_TRUE(metadata.has_value()) << metadata.error().message;
      ASSERT_EQ(metadata->size(), 3u);
      EXPECT_EQ((*metadata)[0], (std::pair<std::string, std::string>{"x-node-id", c.node_id}));
    } else {
      ASSERT_FALSE(metadata.has_value());
      EXPECT_EQ(metadata.error(),
                (runtime::Status{runtime::StatusCode::invalid_argument, "invalid node id"}));
    }
  }
}

TEST(Signing, SecretNeverLeavesTheSignature) {
  constexpr std::string_view secret = "Sup3r-Secr3t-Value";
  const struct {
    std::string_view node_id;
    system_clock::duration since_epoch;
  } cases[] = {
      {"node", seconds{1700000000}},
      {"bad\nnode", seconds{1700000000}},
      {"node", -seconds{5}},
      {"node", seconds{12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node_id));
    const auto metadata = sign_metadata(c.node_id, secret, at(c.since_epoch));
    if (metadata) {
      for (const auto& [key, value] : *metadata) {
        EXPECT_EQ(key.find(secret), std::string::npos);
        EXPECT_EQ(value.find(secret), std::string::npos);
      }
    } else {
      EXPECT_EQ(metadata.error().message.find(secret), std::string::npos);
    }
  }
}

TEST(Signing, MakeRequestSignsWithTheWallClockAndKeepsTheMessage) {
  korvane::service::proxy::inbound::ProxyInstanceTrafficUpdateRequest report;
  report.set_proxy_instance_id(5);
  report.set_downlink(300);

  const auto before = std::chrono::floor<seconds>(system_clock::now());
  const auto request = make_request("node-1", "s3cr3t", report);
  const auto after = std::chrono::floor<seconds>(system_clock::now());
  ASSERT_TRUE(request.has_value()) << request.error().message;

  EXPECT_EQ(request->message.SerializeAsString(), report.SerializeAsString());
  ASSERT_EQ(request->metadata.size(), 3u);
  EXPECT_EQ(request->metadata[0], (std::pair<std::string, std::string>{"x-node-id", "node-1"}));
  EXPECT_EQ(request->metadata[1].first, "x-timestamp");
  const auto timestamp = std::stoll(request->metadata[1].second);
  EXPECT_GE(timestamp, before.time_since_epoch().count());
  EXPECT_LE(timestamp, after.time_since_epoch().count());
  EXPECT_EQ(request->metadata[2],
            (std::pair<std::string, std::string>{
                "x-signature", signature(request->metadata[1].second, "s3cr3t").value()}));
}

TEST(Signing, MakeRequestPassesTheStatusOn) {
  const auto request = make_request(
      "a\rb", "s3cr3t", korvane::service::proxy::inbound::ProxyInstanceTrafficUpdateRequest{});
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error(),
            (runtime::Status{runtime::StatusCode::invalid_argument, "invalid node id"}));
}

}  // namespace
}  // namespace korvane::control
