/*
 * Checks a scriptable gRPC server over real connections. A test sets a handler for a method path,
 * sends raw request bytes through raw_call or a RawCall, and compares the status and messages the
 * client got with what the server recorded. Held and streamed replies need both sides at once, so
 * those tests wait for the call or stream to show up on the server before they act on it. The rest
 * covers TCP and unix socket listeners, seeded refusals and the temporary directory.
 */
#include "support/fake_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "raw_client.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

const std::string kMethod = "/test.Service/Call";

TEST(FakeServerReplies, EachReplyKindReachesTheClientAsScripted) {
  struct Case {
    const char* name;
    Reply reply;
    grpc::StatusCode code;
    std::string status_message;
    std::vector<std::size_t> message_sizes;
    std::string first_message;
  };
  // The explicit lengths matter: built from the literal alone, the first message would stop at its
  // zero byte and be 2 bytes long, not 3.
  const Case cases[] = {
      {"message",
       ReplyMessage{std::string("\x08\x01\x00", 3)},
       grpc::OK,
       "",
       {3},
       std::string("\x08\x01\x00", 3)},
      {"empty message", ReplyMessage{}, grpc::OK, "", {0}, ""},
      {"status",
       ReplyStatus{grpc::NOT_FOUND, "nothing here"},
       grpc::NOT_FOUND,
       "nothing here",
       {},
       ""},
      {"no message", ReplyNoMessage{}, grpc::OK, "", {}, ""},
      {"oversized", ReplyOversized{}, grpc::OK, "", {4 * 1024 * 1024 + 1}, ""},
      {"undecodable", ReplyUndecodable{}, grpc::OK, "", {3}, std::string("\x0a\x05x", 3)},
  };
  FakeServer server({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the handler again replaces the one from the previous case. It captures c by
    // reference, which holds because raw_call returns before the loop moves on.
    server.set_handler(kMethod, [&](const RecordedCall&) { return c.reply; });
    auto result = raw_call(server.endpoint(), kMethod, "req");
    EXPECT_EQ(result.status.error_code(), c.code);
    EXPECT_EQ(result.status.error_message(), c.status_message);
    std::vector<std::size_t> sizes;
    for (const auto& m : result.messages) sizes.push_back(m.size());
    EXPECT_EQ(sizes, c.message_sizes);
    // An empty first_message means the content is not compared, so the oversized case is checked
    // by size alone.
    if (!c.first_message.empty() && !result.messages.empty()) {
      EXPECT_EQ(result.messages[0], c.first_message);
    }
  }
}

TEST(FakeServerReplies, OversizedMessageIsOneSkippableFieldOfExactlyFourMiBPlusOne) {
  const auto& bytes = oversized_message();
  ASSERT_EQ(bytes.size(), 4u * 1024 * 1024 + 1);
  // key 0x7a (field 15, wire type 2), then the varint of the remaining length
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x7a);
  // The length is a varint, 7 bits a byte with the lowest group first. After the key and 4 length
  // bytes, 4194305 - 5 = 4194300 bytes remain; that needs 22 bits, so 4 groups.
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[1 + i]) & 0x7f) << (7 * i);
  }
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]) & 0x80, 0);
  EXPECT_EQ(length, bytes.size() - 5);
}

// A path without a handler is still recorded, so call_count is 1 although the client gets an
// error.
TEST(FakeServerReplies, MethodWithoutHandlerIsUnimplemented) {
  FakeServer server({});
  auto result = raw_call(server.endpoint(), "/test.Service/Other", "");
  EXPECT_EQ(result.status.error_code(), grpc::UNIMPLEMENTED);
  EXPECT_EQ(server.call_count("/test.Service/Other"), 1u);
}

TEST(FakeServerReplies, ThrowingHandlerAnswersInternalAndServerLivesOn) {
  FakeServer server({});
  // The exception must stay inside the one call: the same server then takes a new handler and
  // answers with OK.
  server.set_handler(kMethod, [](const RecordedCall&) -> Reply { throw std::runtime_error("x"); });
  EXPECT_EQ(raw_call(server.endpoint(), kMethod, "").status.error_code(), grpc::INTERNAL);
  server.set_handler(kMethod, [](const RecordedCall&) { return ReplyMessage{"ok"}; });
  EXPECT_TRUE(raw_call(server.endpoint(), kMethod, "").status.ok());
}

TEST(FakeServerRecording, RecordsMethodBytesAndOwnMetadataOnly) {
  FakeServer server({});
  server.set_handler(kMethod, [](const RecordedCall&) { return ReplyMessage{}; });
  const std::string request("\x0a\x00\xff", 3);
  // Keys go out unsorted and x-b twice. The record is expected sorted by key, with the two x-b
  // values in sending order. ElementsAre is exact, so a header that gRPC adds itself, such as
  // user-agent, would fail the test.
  raw_call(server.endpoint(), kMethod, request, {{"x-b", "2"}, {"x-a", "1"}, {"x-b", "3"}});
  ASSERT_TRUE(server.wait_for_calls(kMethod, 1));
  auto calls = server.calls(kMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kMethod);
  EXPECT_EQ(calls[0].request, request);
  EXPECT_THAT(calls[0].metadata, ElementsAre(Pair("x-a", "1"), Pair("x-b", "2"), Pair("x-b", "3")));
}

TEST(FakeServerRecording, WaitForCallsTimesOutWhenTooFewArrived) {
  FakeServer server({});
  server.set_handler(kMethod, [](const RecordedCall&) { return ReplyMessage{}; });
  raw_call(server.endpoint(), kMethod, "");
  EXPECT_TRUE(server.wait_for_calls(kMethod, 1));
  EXPECT_FALSE(server.wait_for_calls(kMethod, 2, std::chrono::milliseconds(50)));
}

TEST(FakeServerStall, HeldUntilReleasedThenAnswersTheReleaseReply) {
  FakeServer server({});
  server.set_handler(kMethod, [](const RecordedCall&) {
    return ReplyStall{[] { return FinalReply{ReplyMessage{"late"}}; }};
  });
  // raw_call blocks until the answer comes, so it runs on its own thread while this one inspects
  // and releases the stall.
  auto pending =
      std::async(std::launch::async, [&] { return raw_call(server.endpoint(), kMethod, ""); });
  ASSERT_TRUE(server.wait_for_calls(kMethod, 1));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(server.stalled_count(), 1u);
  EXPECT_EQ(server.release_stalled(), 1u);
  auto result = pending.get();
  EXPECT_TRUE(result.status.ok());
  EXPECT_THAT(result.messages, ElementsAre("late"));
  EXPECT_EQ(server.stalled_count(), 0u);
}

TEST(FakeServerStall, DestructorCancelsStalledCallsWithoutHanging) {
  auto server = std::make_unique<FakeServer>(ListenAddress{});
  server->set_handler(kMethod, [](const RecordedCall&) { return ReplyStall{}; });
  // The endpoint is copied into the lambda, so the client thread does not touch the server object
  // that reset() destroys below.
  auto pending = std::async(std::launch::async, [endpoint = server->endpoint()] {
    return raw_call(endpoint, kMethod, "");
  });
  ASSERT_TRUE(server->wait_for_calls(kMethod, 1));
  server.reset();
  EXPECT_FALSE(pending.get().status.ok());
}

TEST(FakeServerStream, PushedMessagesArriveInOrderThenTheStatus) {
  FakeServer server({});
  server.set_handler(kMethod, [](const RecordedCall&) { return ReplyStream{}; });
  RawCall call(channel_to(server.endpoint()), kMethod, "");
  auto stream = server.wait_for_stream(kMethod);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->push("one"));
  EXPECT_EQ(call.read(), "one");
  // This message and the status are both handed over before the client reads again, yet the
  // message must come out first. The refused late push is not counted, so written() ends at 2.
  EXPECT_TRUE(stream->push("two"));
  EXPECT_TRUE(stream->finish(grpc::Status(grpc::PERMISSION_DENIED, "go away")));
  EXPECT_FALSE(stream->push("late"));
  EXPECT_EQ(call.read(), "two");
  auto status = call.finish();
  EXPECT_EQ(status.error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "go away");
  EXPECT_TRUE(stream->wait_closed());
  EXPECT_EQ(stream->written(), 2u);
}

TEST(FakeServerStream, ClientCancelClosesTheStream) {
  FakeServer server({});
  server.set_handler(kMethod, [](const RecordedCall&) { return ReplyStream{}; });
  auto call = std::make_unique<RawCall>(channel_to(server.endpoint()), kMethod, "");
  auto stream = server.wait_for_stream(kMethod);
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(stream->closed());
  call->cancel();
  EXPECT_TRUE(stream->wait_closed());
  EXPECT_FALSE(stream->push("after"));
  call.reset();
}

struct AddressCase {
  const char* name;
  bool unix_socket;
};

class FakeServerAddress : public ::testing::TestWithParam<AddressCase> {
 protected:
  ListenAddress address() const {
    return GetParam().unix_socket ? ListenAddress{dir_.file("s.sock")} : ListenAddress{};
  }
  // gtest builds a new fixture for each test, so every socket gets a fresh directory. As a member
  // it also outlives the server, which is a local of the test body.
  TempDir dir_;
};

TEST_P(FakeServerAddress, EndpointNamesTheListenerInTheAgentsForm) {
  FakeServer server(address());
  if (GetParam().unix_socket) {
    EXPECT_EQ(server.endpoint(), "unix://" + dir_.file("s.sock").string());
  } else {
    // The first digit may not be 0, so the endpoint has to carry the real port and not a 0
    // placeholder.
    EXPECT_THAT(server.endpoint(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[1-9][0-9]*"));
  }
}

TEST_P(FakeServerAddress, DropCutsInFlightCallsAndRestartServesTheSameEndpoint) {
  FakeServer server(address());
  const auto endpoint = server.endpoint();
  server.set_handler(kMethod, [](const RecordedCall&) { return ReplyStream{}; });
  auto stream_call = std::make_unique<RawCall>(channel_to(endpoint), kMethod, "");
  auto stream = server.wait_for_stream(kMethod);
  ASSERT_NE(stream, nullptr);

  server.drop_connections();
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(stream->wait_closed());
  EXPECT_FALSE(stream_call->finish().ok());
  EXPECT_EQ(raw_call(endpoint, kMethod, "").status.error_code(), grpc::UNAVAILABLE);

  ASSERT_TRUE(server.restart());
  EXPECT_EQ(server.endpoint(), endpoint);
  server.set_handler(kMethod, [](const RecordedCall&) { return ReplyMessage{"back"}; });
  auto result = raw_call(endpoint, kMethod, "");
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_THAT(result.messages, ElementsAre("back"));
}

INSTANTIATE_TEST_SUITE_P(Listeners, FakeServerAddress,
                         ::testing::Values(AddressCase{"tcp", false}, AddressCase{"unix", true}),
                         [](const auto& info) { return info.param.name; });

TEST(RandomRefusal, TakesItsShareAndFollowsTheSeed) {
  struct Case {
    std::uint32_t per_mille;
    std::size_t at_least;
    std::size_t at_most;
  };
  // At 50 per mille the expected count is 20000 * 50 / 1000 = 1000, at 500 it is 10000; the bounds
  // leave 200 and 500 either way. The cases 0 and 1000 must hold exactly.
  constexpr std::size_t kDraws = 20'000;  // 400 subjects, 50 calls each
  for (const auto& c :
       {Case{0, 0, 0}, Case{50, 800, 1200}, Case{500, 9500, 10500}, Case{1000, kDraws, kDraws}}) {
    SCOPED_TRACE(c.per_mille);
    const RandomRefusal refusal{.seed = 0x5eed, .per_mille = c.per_mille};
    std::size_t refused = 0;
    for (std::size_t s = 0; s < kDraws / 50; ++s) {
      for (std::size_t n = 0; n < 50; ++n) {
        refused += refused_at_random(refusal, fmt::format("{}_{}@k", s, s + 7), n);
      }
    }
    EXPECT_GE(refused, c.at_least);
    EXPECT_LE(refused, c.at_most);
  }
  // Another seed draws other calls.
  std::size_t differ = 0;
  for (std::size_t n = 0; n < 1000; ++n) {
    // Subject and call number are the same on both sides, so a difference can only come from the
    // seed.
    differ += refused_at_random({.seed = 1}, "a@k", n) != refused_at_random({.seed = 2}, "a@k", n);
  }
  EXPECT_GT(differ, 20u);
}

TEST(TempDirTest, CreatesAFreshDirectoryAndRemovesItWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir a;
    TempDir b;
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(a.path().string().starts_with("/tmp/"));
    std::filesystem::create_directories(a.file("logs/deep"));
    // The temporary stream closes the file at the end of the statement, before a is destroyed. A
    // file two levels down demands a recursive removal.
    std::ofstream(a.file("logs/deep/f")) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace korvane::testing
