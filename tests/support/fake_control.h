// Stand-in control plane for tests: serves korvane.service.proxy.inbound.InboundNodeService.
//
//   GetInitialConfiguration           answers the configured response (default: the empty one),
//                                     or whatever reply the test sets
//   ProxyInstanceConfigurationUpdate  opens a stream the test drives: wait_for_update_stream(),
//                                     push_update() one by one, end_updates() with OK or an error
//   ProxyInstanceTrafficUpdate        records each report decoded, answers Empty, or an error
//                                     status the test scripts: for the N-th report alone, or for
//                                     every report from the N-th on until it accepts them again,
//                                     or for a share picked at random; or holds them unanswered
//
// Every call is recorded with its metadata and its signature check against the configured node
// id and secret. The check is computed here with OpenSSL, apart from the agent's own signing.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/service/proxy/inbound/inbound.pb.h"
#include "support/fake_server.h"

namespace korvane::testing {

namespace control_method {
inline constexpr std::string_view get_initial_configuration =
    "/korvane.service.proxy.inbound.InboundNodeService/GetInitialConfiguration";
inline constexpr std::string_view proxy_instance_configuration_update =
    "/korvane.service.proxy.inbound.InboundNodeService/ProxyInstanceConfigurationUpdate";
inline constexpr std::string_view proxy_instance_traffic_update =
    "/korvane.service.proxy.inbound.InboundNodeService/ProxyInstanceTrafficUpdate";
}  // namespace control_method

// Where the timestamp is cut to wrap it around the secret.
inline constexpr std::size_t kSignatureSplit = 6;
// How far x-timestamp may be from the stand-in's clock.
inline constexpr std::chrono::seconds kTimestampTolerance{300};

// Lowercase hex SHA-256 of T[split..] + secret + T[..split]; empty if T is shorter than the split.
std::string expected_signature(std::string_view timestamp, std::string_view secret);

struct SignatureCheck {
  bool node_id_ok = false;    // exactly one x-node-id, equal to the configured node id
  bool timestamp_ok = false;  // exactly one x-timestamp, decimal, within the tolerance of now
  bool signature_ok = false;  // exactly one x-signature, equal to expected_signature()
  bool ok() const { return node_id_ok && timestamp_ok && signature_ok; }
};

SignatureCheck check_signature(const runtime::Metadata& metadata, std::string_view node_id,
                               std::string_view secret, std::chrono::system_clock::time_point now);

struct ControlCall {
  RecordedCall call;
  SignatureCheck signature;
};

struct TrafficReport {
  std::uint64_t proxy_instance_id = 0;
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
  runtime::Metadata metadata;
  SignatureCheck signature;
  bool accepted = false;  // answered Empty; a refused report is recorded too
};

struct ControlOptions {
  std::string node_id;
  std::string secret;
  // Answer calls that fail the check with 16 UNAUTHENTICATED instead of serving them.
  bool reject_bad_signatures = false;
};

class FakeControl {
 public:
  explicit FakeControl(ListenAddress address, ControlOptions options);

  std::string endpoint() const { return server_.endpoint(); }

  // --- initial configuration ---
  void set_initial_configuration(
      const korvane::service::proxy::inbound::GetInitialConfigurationResponse& response);
  // Any reply instead: raw bytes, a status, no message, oversized, undecodable, a stall.
  void set_initial_configuration_reply(Reply reply);

  // --- the update stream ---
  // What opening the stream answers; default ReplyStream{} (open it). A ReplyStatus refuses it.
  void set_update_stream_reply(Reply reply);
  // Waits until the stream with this index (0: the first opened) is open.
  bool wait_for_update_stream(std::size_t index = 0,
                              std::chrono::milliseconds timeout = kWaitTimeout) const;
  // The stream with this index, or null if it was never opened.
  std::shared_ptr<ServerStream> update_stream(std::size_t index = 0) const;
  // On the latest stream: push one update, push raw bytes, end it. False if no stream is open.
  bool push_update(const korvane::service::proxy::inbound::ProxyInstanceUpdateResponse& update);
  bool push_update_bytes(std::string bytes);
  bool end_updates(grpc::Status status = grpc::Status::OK);

  // --- traffic reports ---
  // Reports are counted from 1 over the stand-in's life; a refused report is still recorded.
  // From the nth on every report is answered with this status, until accept_traffic_reports().
  void refuse_traffic_reports_from(std::size_t nth, ReplyStatus status);
  // The nth report alone is answered with this status.
  void refuse_traffic_report(std::size_t nth, ReplyStatus status);
  // A share of the reports is refused, picked as RandomRefusal says; the subject of a report is
  // its proxy instance id in decimal. The scripted refusals above answer first.
  void refuse_traffic_reports_at_random(RandomRefusal refusal);
  // Reports are held unanswered (recorded as not accepted) until release_stalled(), which
  // answers them ABORTED, or until the stand-in drops its connections; the scripted refusals
  // above answer first.
  void stall_traffic_reports();
  // Drops every refusal and stall: the reports that follow are answered Empty.
  void accept_traffic_reports();
  std::vector<TrafficReport> traffic_reports() const;
  bool wait_for_traffic_reports(std::size_t n,
                                std::chrono::milliseconds timeout = kWaitTimeout) const;

  // --- every call ---
  std::vector<ControlCall> calls() const;
  std::vector<ControlCall> calls(std::string_view method) const;
  bool wait_for_calls(std::string_view method, std::size_t n,
                      std::chrono::milliseconds timeout = kWaitTimeout) const {
    return server_.wait_for_calls(std::string(method), n, timeout);
  }

  std::size_t release_stalled() { return server_.release_stalled(); }
  std::size_t stalled_count() const { return server_.stalled_count(); }
  void drop_connections() { server_.drop_connections(); }
  bool restart() { return server_.restart(); }

 private:
  Reply answer_initial_configuration(const RecordedCall& call);
  Reply answer_update_stream(const RecordedCall& call);
  Reply answer_traffic_update(const RecordedCall& call);
  std::optional<Reply> reject(const RecordedCall& call) const;
  // The refusal scripted for the report with this number; mu_ held.
  std::optional<ReplyStatus> traffic_refusal(std::size_t number) const;
  ControlCall checked(const RecordedCall& call) const;
  std::shared_ptr<ServerStream> latest_stream() const;

  const ControlOptions options_;
  mutable std::mutex mu_;
  Reply initial_configuration_reply_ = ReplyMessage{};
  Reply update_stream_reply_ = ReplyStream{};
  std::optional<std::pair<std::size_t, ReplyStatus>> traffic_refusal_;  // from the nth on
  std::map<std::size_t, ReplyStatus> single_traffic_refusals_;          // by report number
  RandomRefusals random_traffic_refusals_;                              // by proxy instance id
  bool stall_traffic_reports_ = false;
  std::size_t traffic_calls_ = 0;
  std::vector<TrafficReport> traffic_reports_;
  mutable std::condition_variable traffic_cv_;
  FakeServer server_;  // last: stops before the rest goes
};

}  // namespace korvane::testing
