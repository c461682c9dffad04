/*
 * Drives the fake control server with hand-made gRPC calls and compares what it answers and
 * records with what was sent. The signature functions are first tested alone against a fixed
 * clock; the later tests rely on them to sign requests. Each fixture test gets its own server, so
 * scripted refusals, stalls and recorded calls do not carry over. A script has to be set before
 * the reports it is to affect, and reports are numbered by arrival, which is why most tests send
 * one and wait for its answer before the next.
 */
#include "support/fake_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "raw_client.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

namespace inbound = korvane::service::proxy::inbound;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;

// The server under test and the request signer use the same pair, so a request passes unless a
// test changes one part on purpose.
const std::string kNode = "node-7";
const std::string kSecret = "s3cr3t";

// sha256 of "0000s3cr3t170000", worked out with sha256sum
const std::string kVectorSignature =
    "a6efac40bb13b82a02b5f01ffcdba01ae92ddfd0c7de3683ae30d66f187df763";

// Decimal Unix seconds. Requests to a running server are checked against the real clock, so they
// need a current time and not the fixed one of the test vector.
std::string now_text(seconds offset = seconds(0)) {
  return std::to_string(
      std::chrono::duration_cast<seconds>((system_clock::now() + offset).time_since_epoch())
          .count());
}

// The signature covers the timestamp and the secret but not the node id, so a wrong node leaves
// the signature right. It comes from expected_signature itself, so only the fixed digests in the
// tests below can show an error in the signing scheme.
runtime::Metadata signed_metadata(const std::string& node, const std::string& timestamp,
                                  const std::string& secret) {
  return {{"x-node-id", node},
          {"x-timestamp", timestamp},
          {"x-signature", expected_signature(timestamp, secret)}};
}

// The expected digests are literals from outside the code. The timestamp is cut after six digits,
// so "1700000001" gives "170000" and "0001", and the second part goes in front of the secret.
TEST(ControlSignature, SigningStringWrapsTheTimestampAroundTheSecret) {
  struct Case {
    std::string timestamp, secret, expected;
  };
  const Case cases[] = {
      {"1700000000", "s3cr3t", kVectorSignature},
      // empty secret: the first six digits move to the end, "0000170000"
      {"1700000000", "", "c09dda4918bd9cf700428200240195055fe1bf3f939064b7b239cf91c079c1c7"},
      // one digit changed after the split: "0001s3cr3t170000"
      {"1700000001", "s3cr3t", "9ee4f0a384532657946e81cda9f58afe375d6251a1e3cc99e0cdee10e51dde34"},
      {"17000", "s3cr3t", ""},  // shorter than the split: no signature at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp + "/" + c.secret);
    EXPECT_EQ(expected_signature(c.timestamp, c.secret), c.expected);
  }
}

TEST(ControlSignature, EachPartOfTheMetadataIsCheckedOnItsOwn) {
  // A fixed clock makes the edges exact: 1699999700 is 300 s old and passes, 1699999699 is 301 s
  // old and fails.
  const auto now = system_clock::time_point(seconds(1'700'000'000));
  const std::string t = "1700000000";
  struct Case {
    const char* name;
    runtime::Metadata metadata;
    bool node_id_ok, timestamp_ok, signature_ok;
  };
  // Rows with an odd timestamp are signed over that very text, so only the timestamp check fails.
  // Hex is compared by case, and a node id given twice fails even though both values are right.
  // The empty row must fail the signature check as well, although a missing timestamp is too short
  // to sign and expected_signature returns an empty string for such input.
  const Case cases[] = {
      {"all good", signed_metadata(kNode, t, kSecret), true, true, true},
      {"other node", signed_metadata("node-8", t, kSecret), false, true, true},
      {"other secret", signed_metadata(kNode, t, "s3cr3u"), true, true, false},
      {"300 s late is fine", signed_metadata(kNode, "1699999700", kSecret), true, true, true},
      {"301 s late", signed_metadata(kNode, "1699999699", kSecret), true, false, true},
      {"301 s early", signed_metadata(kNode, "1700000301", kSecret), true, false, true},
      {"leading zero", signed_metadata(kNode, "01700000000", kSecret), true, false, true},
      {"not decimal", signed_metadata(kNode, "17000000x0", kSecret), true, false, true},
      {"uppercase hex",
       {{"x-node-id", kNode},
        {"x-timestamp", t},
        {"x-signature", "A6EFAC40BB13B82A02B5F01FFCDBA01AE92DDFD0C7DE3683AE30D66F187DF763"}},
       true,
       true,
       false},
      {"nothing", {}, false, false, false},
      {"repeated node id",
       {{"x-node-id", kNode},
        {"x-node-id", kNode},
        {"x-timestamp", t},
        {"x-signature", kVectorSignature}},
       false,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = check_signature(c.metadata, kNode, kSecret, now);
    EXPECT_EQ(check.node_id_ok, c.node_id_ok);
    EXPECT_EQ(check.timestamp_ok, c.timestamp_ok);
    EXPECT_EQ(check.signature_ok, c.signature_ok);
    EXPECT_EQ(check.ok(), c.node_id_ok && c.timestamp_ok && c.signature_ok);
  }
}

// The order of the members matters: control_ takes its socket path from dir_, so dir_ is built
// first and destroyed last.
class FakeControlTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeControl control_{{dir_.file("control.sock")}, {kNode, kSecret}};
};

TEST_F(FakeControlTest, HandMadeRequestIsRecordedWithItsChecks) {
  inbound::GetInitialConfigurationResponse response;
  response.mutable_server_configuration()->add_socks5_ports(1080);
  control_.set_initial_configuration(response);

  const std::string fresh = now_text();
  auto good = raw_call(control_.endpoint(), std::string(control_method::get_initial_configuration),
                       "", signed_metadata(kNode, fresh, kSecret));
  ASSERT_TRUE(good.status.ok());
  ASSERT_EQ(good.messages.size(), 1u);
  // Compared as serialized bytes, so the server must send the configured response unchanged.
  EXPECT_EQ(good.messages[0], response.SerializeAsString());

  // the vector's timestamp is long past, but its signature is right
  raw_call(
      control_.endpoint(), std::string(control_method::get_initial_configuration), "",
      {{"x-node-id", kNode}, {"x-timestamp", "1700000000"}, {"x-signature", kVectorSignature}});

  // Both calls are recorded, the one with the stale timestamp too: this server was not asked to
  // reject bad signatures and only notes the result of each check.
  auto calls = control_.calls(control_method::get_initial_configuration);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].signature.ok());
  EXPECT_TRUE(calls[1].signature.node_id_ok);
  EXPECT_FALSE(calls[1].signature.timestamp_ok);
  EXPECT_TRUE(calls[1].signature.signature_ok);
}

TEST_F(FakeControlTest, UpdateStreamCarriesPushedUpdatesThenEnds) {
  struct Case {
    const char* name;
    grpc::Status end;
  };
  const Case cases[] = {{"ends OK", grpc::Status::OK},
                        {"ends with an error", grpc::Status(grpc::UNAVAILABLE, "going down")}};
  // Streams are numbered over the server's life, and both cases share one server: the first waits
  // for stream 0, the second for stream 1.
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawCall call(channel_to(control_.endpoint()),
                 std::string(control_method::proxy_instance_configuration_update), "",
                 signed_metadata(kNode, now_text(), kSecret));
    // A push returns false while no stream is open, so the test has to wait for the stream before
    // it pushes.
    ASSERT_TRUE(control_.wait_for_update_stream(index++));

    inbound::ProxyInstanceUpdateResponse first, second;
    // No update type is set here, and the reader expects CREATE, the field's default value.
    first.mutable_proxy_instance_configuration()->set_id(11);
    second.set_update_type(inbound::DELETE);
    second.mutable_proxy_instance_configuration()->set_id(12);
    EXPECT_TRUE(control_.push_update(first));
    EXPECT_TRUE(control_.push_update(second));
    // Ending the stream must not overtake the pushes: the reader below still expects both updates,
    // in order, before the final status.
    EXPECT_TRUE(control_.end_updates(c.end));

    std::vector<std::uint64_t> ids;
    std::vector<int> types;
    // read() gives nothing once the stream has ended, and only then is the status fetched with
    // finish().
    while (auto bytes = call.read()) {
      inbound::ProxyInstanceUpdateResponse update;
      ASSERT_TRUE(update.ParseFromString(*bytes));
      ids.push_back(update.proxy_instance_configuration().id());
      types.push_back(update.update_type());
    }
    EXPECT_THAT(ids, ElementsAre(11u, 12u));
    EXPECT_THAT(types, ElementsAre(inbound::CREATE, inbound::DELETE));
    auto status = call.finish();
    EXPECT_EQ(status.error_code(), c.end.error_code());
    EXPECT_EQ(status.error_message(), c.end.error_message());
    EXPECT_FALSE(control_.push_update(first));  // the stream is over
  }
}

// The refusal is the whole answer to the call, so no stream is registered and a push finds nothing
// to write to. The call has returned by then, so no wait is needed.
TEST_F(FakeControlTest, RefusedStreamNeverOpens) {
  control_.set_update_stream_reply(ReplyStatus{grpc::PERMISSION_DENIED, "unknown node"});
  auto result = raw_call(control_.endpoint(),
                         std::string(control_method::proxy_instance_configuration_update), "");
  EXPECT_EQ(result.status.error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(control_.update_stream(), nullptr);
  EXPECT_FALSE(control_.push_update({}));
}

TEST_F(FakeControlTest, TrafficReportsAreDecodedAndRefusedFromTheNthOn) {
  // Counts from 1: the first report is accepted, the second and all later ones are refused.
  control_.refuse_traffic_reports_from(2, {grpc::UNAVAILABLE, "later"});
  struct Report {
    std::uint64_t id;
    std::int64_t up, down;
  };
  // Zero and negative counts are included because they must be recorded as sent, neither dropped
  // nor clamped.
  const Report sent[] = {{5, 0, 300}, {6, -1, 7}, {7, 1, 1}};
  std::vector<grpc::StatusCode> codes;
  for (const auto& r : sent) {
    inbound::ProxyInstanceTrafficUpdateRequest request;
    request.set_proxy_instance_id(r.id);
    request.set_uplink(r.up);
    request.set_downlink(r.down);
    auto result =
        raw_call(control_.endpoint(), std::string(control_method::proxy_instance_traffic_update),
                 request.SerializeAsString(), signed_metadata(kNode, now_text(), kSecret));
    codes.push_back(result.status.error_code());
    if (result.status.ok()) {
      // An Empty message serializes to no bytes, so an accepted report is answered with one
      // message of length zero.
      EXPECT_THAT(result.messages, ElementsAre(""));  // Empty
    }
  }
  EXPECT_THAT(codes, ElementsAre(grpc::OK, grpc::UNAVAILABLE, grpc::UNAVAILABLE));
  ASSERT_TRUE(control_.wait_for_traffic_reports(3));
  auto reports = control_.traffic_reports();
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].proxy_instance_id, sent[i].id);
    EXPECT_EQ(reports[i].uplink, sent[i].up);
    EXPECT_EQ(reports[i].downlink, sent[i].down);
    EXPECT_TRUE(reports[i].signature.ok());
    // Just the three entries that signed_metadata sets; anything the transport adds must not show
    // up in the record.
    EXPECT_EQ(reports[i].metadata.size(), 3u);
    // Refused reports are decoded and recorded like the accepted one and differ only in this flag.
    EXPECT_EQ(reports[i].accepted, i == 0);
  }
}

// Sends one signed report for `id`; the status code of the answer.
grpc::StatusCode send_traffic_report(const FakeControl& control, std::uint64_t id) {
  inbound::ProxyInstanceTrafficUpdateRequest request;
  request.set_proxy_instance_id(id);
  request.set_uplink(1);
  // Returns only when the answer is in, so calls made one after another get consecutive report
  // numbers.
  return raw_call(control.endpoint(), std::string(control_method::proxy_instance_traffic_update),
                  request.SerializeAsString(), signed_metadata(kNode, now_text(), kSecret))
      .status.error_code();
}

// The ids equal the report numbers here. Report 2 meets its single refusal and 3 passes again; 4
// and 5 fall under the open-ended refusal. The accept then clears everything, including the
// refusal still waiting for report 7.
TEST_F(FakeControlTest, ScriptedTrafficRefusalsApplyToTheirReportsAndEndOnAccept) {
  control_.refuse_traffic_report(2, {grpc::INTERNAL, "once"});
  control_.refuse_traffic_report(7, {grpc::INTERNAL, "after the accept"});
  control_.refuse_traffic_reports_from(4, {grpc::UNAVAILABLE, "down"});
  std::vector<grpc::StatusCode> codes;
  for (std::uint64_t id = 1; id <= 5; ++id) codes.push_back(send_traffic_report(control_, id));
  control_.accept_traffic_reports();
  for (std::uint64_t id = 6; id <= 7; ++id) codes.push_back(send_traffic_report(control_, id));

  EXPECT_THAT(codes, ElementsAre(grpc::OK, grpc::INTERNAL, grpc::OK, grpc::UNAVAILABLE,
                                 grpc::UNAVAILABLE, grpc::OK, grpc::OK));
  std::vector<bool> accepted;
  for (const auto& report : control_.traffic_reports()) accepted.push_back(report.accepted);
  EXPECT_THAT(accepted, ElementsAre(true, false, true, false, false, true, true));
}

// Each report's outcome is the seed's for its instance and its place among that instance's
// reports; the accept ends the refusals.
TEST_F(FakeControlTest, RandomTrafficRefusalsFollowTheSeedPerInstance) {
  const RandomRefusal refusal{
      .seed = 11, .per_mille = 400, .status = {grpc::StatusCode::UNAVAILABLE, "dice"}};
  control_.refuse_traffic_report(1, {grpc::INTERNAL, "scripted"});
  control_.refuse_traffic_reports_at_random(refusal);
  std::vector<grpc::StatusCode> codes;
  std::vector<grpc::StatusCode> expected;
  std::map<std::uint64_t, std::size_t> seen;
  // Instance 9 comes up again in the loop, at i = 2, and there its place is still 0: a report
  // refused by script does not advance the random sequence.
  codes.push_back(send_traffic_report(control_, 9));
  expected.push_back(grpc::INTERNAL);  // scripted first, and not counted
  for (int i = 0; i < 40; ++i) {
    // Cycles through 7, 8 and 9, so the reports of the instances interleave and a single shared
    // counter would give other places.
    const std::uint64_t id = 7 + i % 3;
    codes.push_back(send_traffic_report(control_, id));
    // The map starts each instance at 0 and the increment comes after the value is used, so the
    // first report of an instance has place 0.
    expected.push_back(
        refused_at_random(refusal, std::to_string(id), seen[id]++) ? grpc::UNAVAILABLE : grpc::OK);
  }
  EXPECT_EQ(codes, expected);
  // Guards against a seed that refuses none or all of them, which would make the comparison above
  // prove little. The scripted refusal has another code and is not counted.
  const auto refused = std::ranges::count(codes, grpc::UNAVAILABLE);
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 40);
  const auto reports = control_.traffic_reports();
  ASSERT_EQ(reports.size(), codes.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].accepted, codes[i] == grpc::OK) << i;
  }

  control_.accept_traffic_reports();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send_traffic_report(control_, 8), grpc::OK);
}

// Waits (bounded) until one report is held.
bool wait_for_one_stalled(const FakeControl& control) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
  // Waits for exactly one, so callers must not have a second report held, or this runs into the
  // deadline.
  while (control.stalled_count() != 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(FakeControlTest, StalledTrafficReportsWaitForTheReleaseOrTheDrop) {
  control_.stall_traffic_reports();
  // The call blocks until the server answers, so it needs a thread of its own. Without
  // launch::async it might not start before get(), and the wait below would time out.
  auto released = std::async(std::launch::async, [&] { return send_traffic_report(control_, 3); });
  ASSERT_TRUE(wait_for_one_stalled(control_));
  // Returns how many reports were let go. A released report is still refused, with ABORTED, and is
  // not accepted late.
  EXPECT_EQ(control_.release_stalled(), 1u);
  EXPECT_EQ(released.get(), grpc::ABORTED);

  auto dropped = std::async(std::launch::async, [&] { return send_traffic_report(control_, 4); });
  ASSERT_TRUE(wait_for_one_stalled(control_));
  control_.drop_connections();
  // Only failure is checked, not the code, since the connection is cut and the server gives no
  // answer of its own.
  EXPECT_NE(dropped.get(), grpc::OK);
  ASSERT_TRUE(control_.restart());

  control_.accept_traffic_reports();
  EXPECT_EQ(send_traffic_report(control_, 5), grpc::OK);
  std::vector<bool> accepted;
  for (const auto& report : control_.traffic_reports()) accepted.push_back(report.accepted);
  // The records outlive the drop and the restart: the released and the dropped report come first,
  // both as not accepted.
  EXPECT_THAT(accepted, ElementsAre(false, false, true));
}

// Here the two records differ: calls() counts every request that came in, while traffic_reports()
// holds just those that could be decoded.
TEST_F(FakeControlTest, UndecodableTrafficReportIsRefusedAndNotReported) {
  auto result =
      raw_call(control_.endpoint(), std::string(control_method::proxy_instance_traffic_update),
               undecodable_message());
  EXPECT_EQ(result.status.error_code(), grpc::INTERNAL);
  EXPECT_TRUE(control_.traffic_reports().empty());
  EXPECT_EQ(control_.calls(control_method::proxy_instance_traffic_update).size(), 1u);
}

// The status code of a call signed with the wrong secret.
grpc::StatusCode wrongly_signed_call(const FakeControl& control, std::string_view method) {
  // Node id and timestamp are right, so the signature is the only check that can fail.
  return raw_call(control.endpoint(), std::string(method), "",
                  signed_metadata(kNode, now_text(), "wrong"))
      .status.error_code();
}

TEST(FakeControlRejecting, BadSignatureIsUnauthenticatedWhenAsked) {
  FakeControl control({}, {kNode, kSecret, /*reject_bad_signatures=*/true});
  const auto method = std::string(control_method::get_initial_configuration);
  EXPECT_EQ(wrongly_signed_call(control, method), grpc::UNAUTHENTICATED);
  // The same server accepts a well-signed call, which shows that it refuses the signature and not
  // every call.
  EXPECT_TRUE(raw_call(control.endpoint(), method, "", signed_metadata(kNode, now_text(), kSecret))
                  .status.ok());
}

// The body is empty, which decodes as a report with default fields. So the rejected report is
// still recorded, unlike an undecodable one.
TEST(FakeControlRejecting, RejectedTrafficReportIsRecordedAsNotAccepted) {
  FakeControl control({}, {kNode, kSecret, /*reject_bad_signatures=*/true});
  EXPECT_EQ(wrongly_signed_call(control, control_method::proxy_instance_traffic_update),
            grpc::UNAUTHENTICATED);
  const auto reports = control.traffic_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].accepted);
}

}  // namespace
}  // namespace korvane::testing
