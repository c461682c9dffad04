/*
 * Serves the control-plane methods from replies the test sets, and checks call signatures.
 * Handlers run on the server's threads while the test changes those replies, so both sides meet
 * under mu_. Configuration and stream calls pass reject() and then get the stored reply; a traffic
 * report is decoded, numbered, matched against the refusals and recorded before its answer is
 * returned. Streams and raw call records live in server_, and calls() computes their signature
 * checks anew from there.
 */
#include "support/fake_control.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace korvane::testing {

namespace {

namespace inbound = korvane::service::proxy::inbound;

// A missing key and a repeated one look the same to the caller: both give nullopt and so fail the
// check.
std::optional<std::string> single_value(const runtime::Metadata& metadata, std::string_view key) {
  std::optional<std::string> value;
  for (const auto& [k, v] : metadata) {
    if (k != key) continue;
    if (value) return std::nullopt;  // a repeated key is no answer
    value = v;
  }
  return value;
}

bool timestamp_fits(std::string_view text, std::chrono::system_clock::time_point now) {
  // A lone "0" passes here, but "0123" does not, so a number has just one accepted spelling.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  // from_chars would take a leading minus sign, so the digits are checked first.
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::int64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A string of digits too long for 64 bits gets this far and is refused as out of range.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto distance = seconds > now_seconds ? seconds - now_seconds : now_seconds - seconds;
  // The limit is inclusive on both sides: with the clock at 1000, 700 and 1300 pass, while 699 and
  // 1301 fail.
  return distance <= kTimestampTolerance.count();
}

}  // namespace

std::string expected_signature(std::string_view timestamp, std::string_view secret) {
  if (timestamp.size() < kSignatureSplit) return {};
  std::string signing;
  // For timestamp "1712345678" and secret "abc" the signed text is "5678" + "abc" + "171234".
  signing.append(timestamp.substr(kSignatureSplit));
  signing.append(secret);
  signing.append(timestamp.substr(0, kSignatureSplit));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(signing.data(), signing.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first, so 0xaf is written "af".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

SignatureCheck check_signature(const runtime::Metadata& metadata, std::string_view node_id,
                               std::string_view secret, std::chrono::system_clock::time_point now) {
  SignatureCheck check;
  auto id = single_value(metadata, "x-node-id");
  auto timestamp = single_value(metadata, "x-timestamp");
  auto signature = single_value(metadata, "x-signature");
  check.node_id_ok = id && *id == node_id;
  check.timestamp_ok = timestamp && timestamp_fits(*timestamp, now);
  // The signature is judged apart from the other two flags: a stale timestamp can still carry a
  // matching signature.
  if (timestamp && signature) {
    auto expected = expected_signature(*timestamp, secret);
    // An empty expected value means that none could be computed; without this test an empty
    // x-signature would match it.
    check.signature_ok = !expected.empty() && *signature == expected;
  }
  return check;
}

FakeControl::FakeControl(ListenAddress address, ControlOptions options)
    : options_(std::move(options)), server_(std::move(address)) {
  // The server already listens when this body runs, so a call that arrives before its handler is
  // set is answered UNIMPLEMENTED.
  server_.set_handler(
      std::string(control_method::get_initial_configuration),
      [this](const RecordedCall& call) { return answer_initial_configuration(call); });
  server_.set_handler(std::string(control_method::proxy_instance_configuration_update),
                      [this](const RecordedCall& call) { return answer_update_stream(call); });
  server_.set_handler(std::string(control_method::proxy_instance_traffic_update),
                      [this](const RecordedCall& call) { return answer_traffic_update(call); });
}

// Uses the arrival time, not the current one, so a call looked at minutes later gets the same
// verdict as when it came in.
ControlCall FakeControl::checked(const RecordedCall& call) const {
  return {call,
          check_signature(call.metadata, options_.node_id, options_.secret, call.received_at)};
}

// Returning nullopt means the caller goes on to serve the call.
std::optional<Reply> FakeControl::reject(const RecordedCall& call) const {
  if (!options_.reject_bad_signatures || checked(call).signature.ok()) return std::nullopt;
  return ReplyStatus{grpc::StatusCode::UNAUTHENTICATED, "invalid signature"};
}

Reply FakeControl::answer_initial_configuration(const RecordedCall& call) {
  if (auto rejected = reject(call)) return *rejected;
  std::lock_guard lock(mu_);
  return initial_configuration_reply_;
}

Reply FakeControl::answer_update_stream(const RecordedCall& call) {
  if (auto rejected = reject(call)) return *rejected;
  std::lock_guard lock(mu_);
  return update_stream_reply_;
}

Reply FakeControl::answer_traffic_update(const RecordedCall& call) {
  inbound::ProxyInstanceTrafficUpdateRequest request;
  if (!request.ParseFromString(call.request)) {
    // An undecodable report leaves before the lock: it takes no number and does not appear in
    // traffic_reports(), though calls() still lists it.
    return ReplyStatus{grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request"};
  }
  std::optional<Reply> reply = reject(call);
  {
    std::lock_guard lock(mu_);
    // A report rejected for its signature takes a number too. Numbering and recording share one
    // lock, so report n sits at index n - 1.
    ++traffic_calls_;
    if (!reply) reply = traffic_refusal(traffic_calls_);
    // The first source to give a reply wins: signature, scripted refusal, random refusal, then
    // stall. A report refused earlier is not put to the random picker.
    if (!reply) reply = random_traffic_refusals_.next(std::to_string(request.proxy_instance_id()));
    if (!reply && stall_traffic_reports_) reply = ReplyStall{};
    traffic_reports_.push_back({request.proxy_instance_id(), request.uplink(), request.downlink(),
                                call.metadata, checked(call).signature, !reply});
  }
  traffic_cv_.notify_all();
  if (reply) return *reply;
  return ReplyMessage{};  // Empty
}

std::optional<ReplyStatus> FakeControl::traffic_refusal(std::size_t number) const {
  // A refusal for one number beats the open-ended one: with refusals from 3 on and a separate
  // status for 5, reports 3, 4 and 6 get the general status and 5 gets its own.
  if (auto single = single_traffic_refusals_.find(number);
      single != single_traffic_refusals_.end()) {
    return single->second;
  }
  if (traffic_refusal_ && number >= traffic_refusal_->first) return traffic_refusal_->second;
  return std::nullopt;
}

void FakeControl::set_initial_configuration(
    const inbound::GetInitialConfigurationResponse& response) {
  set_initial_configuration_reply(ReplyMessage{response.SerializeAsString()});
}

void FakeControl::set_initial_configuration_reply(Reply reply) {
  std::lock_guard lock(mu_);
  initial_configuration_reply_ = std::move(reply);
}

void FakeControl::set_update_stream_reply(Reply reply) {
  std::lock_guard lock(mu_);
  update_stream_reply_ = std::move(reply);
}

bool FakeControl::wait_for_update_stream(std::size_t index,
                                         std::chrono::milliseconds timeout) const {
  return server_.wait_for_stream(std::string(control_method::proxy_instance_configuration_update),
                                 index, timeout) != nullptr;
}

std::shared_ptr<ServerStream> FakeControl::update_stream(std::size_t index) const {
  auto streams = server_.streams(std::string(control_method::proxy_instance_configuration_update));
  return index < streams.size() ? streams[index] : nullptr;
}

std::shared_ptr<ServerStream> FakeControl::latest_stream() const {
  auto streams = server_.streams(std::string(control_method::proxy_instance_configuration_update));
  return streams.empty() ? nullptr : streams.back();
}

bool FakeControl::push_update(const inbound::ProxyInstanceUpdateResponse& update) {
  return push_update_bytes(update.SerializeAsString());
}

bool FakeControl::push_update_bytes(std::string bytes) {
  // Only the newest stream is tried. If it has already been finished the result is false, even
  // when an older one is still open.
  auto stream = latest_stream();
  return stream && stream->push(std::move(bytes));
}

bool FakeControl::end_updates(grpc::Status status) {
  auto stream = latest_stream();
  return stream && stream->finish(std::move(status));
}

void FakeControl::refuse_traffic_reports_from(std::size_t nth, ReplyStatus status) {
  std::lock_guard lock(mu_);
  // Replaces an earlier open-ended refusal. A number already passed takes effect from the next
  // report.
  traffic_refusal_.emplace(nth, std::move(status));
}

void FakeControl::refuse_traffic_report(std::size_t nth, ReplyStatus status) {
  std::lock_guard lock(mu_);
  // Setting the same number again replaces its status; a number already passed no longer matches
  // any report.
  single_traffic_refusals_.insert_or_assign(nth, std::move(status));
}

void FakeControl::refuse_traffic_reports_at_random(RandomRefusal refusal) {
  std::lock_guard lock(mu_);
  random_traffic_refusals_.start(std::move(refusal));
}

void FakeControl::stall_traffic_reports() {
  std::lock_guard lock(mu_);
  stall_traffic_reports_ = true;
}

void FakeControl::accept_traffic_reports() {
  std::lock_guard lock(mu_);
  // The counter and the recorded reports stay, so after four reports the next is still number 5.
  // Reports already stalled remain held.
  stall_traffic_reports_ = false;
  random_traffic_refusals_.stop();
  traffic_refusal_.reset();
  single_traffic_refusals_.clear();
}

std::vector<TrafficReport> FakeControl::traffic_reports() const {
  std::lock_guard lock(mu_);
  return traffic_reports_;
}

bool FakeControl::wait_for_traffic_reports(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts refused and stalled reports as well as accepted ones, over the whole life of the
  // object, and returns at once if enough are there.
  return traffic_cv_.wait_for(lock, timeout, [&] { return traffic_reports_.size() >= n; });
}

std::vector<ControlCall> FakeControl::calls() const {
  std::vector<ControlCall> out;
  for (const auto& call : server_.calls()) out.push_back(checked(call));
  return out;
}

std::vector<ControlCall> FakeControl::calls(std::string_view method) const {
  std::vector<ControlCall> out;
  for (const auto& call : server_.calls(std::string(method))) out.push_back(checked(call));
  return out;
}

}  // namespace korvane::testing
