// Stand-in Xray-core for tests: serves the handler, routing and statistics methods the agent calls,
// over a model of Xray-core's objects, and answers as Xray-core does:
//
//   AddInbound     duplicate tag                        -> 2 "existing tag found"
//   RemoveInbound  unknown tag                          -> 2 "handler not found"
//   AlterInbound   unknown tag                          -> 2 "handler not found"
//                  socks inbound, socks_manages_users off -> 2 "proxy is not a UserManager"
//                  user without account                 -> 2 "failed to parse user: Account is
//                  missing" add: e-mail already there            -> 2 "User <email> already
//                  exists." remove: e-mail not there             -> 2 "User <email> not found."
//   AddOutbound    duplicate tag                        -> 2 "existing tag found"
//                  socks/http endpoint user w/o account -> 2 "failed to parse user: Account is
//                  missing"
//   RemoveOutbound unknown tag                          -> OK, nothing changes
//   AddRule        no routing section (option)          -> 2 "not enough information for making a
//   decision"
//                  duplicate rule tag                   -> 2 "duplicate ruleTag <tag>"
//   RemoveRule     unknown tag                          -> OK, nothing changes
//   QueryStats     every counter whose name contains the pattern; reset sets them to 0
//
// A request that does not decode, or a typed message of a type the model does not know, is
// refused (13 resp. 2) and changes nothing. A refused call never changes the model.
//
// Tests can script faults per method (optionally only for one subject and only the next N calls),
// refuse a share of all calls picked by a seed, seed and inspect the model, and read every call
// with its raw bytes. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/fake_server.h"
#include "xray/app/proxyman/command.pb.h"
#include "xray/app/router/command.pb.h"
#include "xray/app/router/config.pb.h"
#include "xray/app/stats/command.pb.h"
#include "xray/common/protocol.pb.h"
#include "xray/common/serial.pb.h"
#include "xray/core/config.pb.h"

namespace korvane::testing {

namespace xray_method {
inline constexpr std::string_view add_inbound =
    "/xray.app.proxyman.command.HandlerService/AddInbound";
inline constexpr std::string_view remove_inbound =
    "/xray.app.proxyman.command.HandlerService/RemoveInbound";
inline constexpr std::string_view alter_inbound =
    "/xray.app.proxyman.command.HandlerService/AlterInbound";
inline constexpr std::string_view add_outbound =
    "/xray.app.proxyman.command.HandlerService/AddOutbound";
inline constexpr std::string_view remove_outbound =
    "/xray.app.proxyman.command.HandlerService/RemoveOutbound";
inline constexpr std::string_view add_rule = "/xray.app.router.command.RoutingService/AddRule";
inline constexpr std::string_view remove_rule =
    "/xray.app.router.command.RoutingService/RemoveRule";
inline constexpr std::string_view query_stats = "/xray.app.stats.command.StatsService/QueryStats";
inline constexpr std::string_view all[] = {add_inbound,  remove_inbound,  alter_inbound,
                                           add_outbound, remove_outbound, add_rule,
                                           remove_rule,  query_stats};
}  // namespace xray_method

struct XrayOptions {
  // Xray-core's configuration has a "routing" section; without one every AddRule is refused.
  bool routing_configured = true;
  // The SOCKS inbound takes users through AlterInbound (stock Xray-core's does not).
  bool socks_manages_users = true;
};

// Holds the call until release_stalled(); then the model answers it as usual.
struct StallCall {};
// What a scripted fault answers instead of the model.
using XrayFault =
    std::variant<ReplyStatus, ReplyNoMessage, ReplyOversized, ReplyUndecodable, StallCall>;

// Which calls a fault applies to.
struct FaultScope {
  // Only calls whose request names this subject: the tag (AddInbound, RemoveInbound, AddOutbound,
  // RemoveOutbound), the inbound tag or the user e-mail (AlterInbound), a rule tag (AddRule,
  // RemoveRule) or the pattern (QueryStats). Unset: every call of the method.
  std::optional<std::string> subject = std::nullopt;
  // Only the next N matching calls. Unset: until clear_faults().
  std::optional<std::size_t> times = std::nullopt;
};

class FakeXray {
 public:
  explicit FakeXray(ListenAddress address = {}, XrayOptions options = {});

  std::string endpoint() const { return server_.endpoint(); }

  // --- scripted faults (checked in the order added; the first that matches answers) ---
  void inject(std::string_view method, XrayFault fault, FaultScope scope = {});
  void refuse(std::string_view method, grpc::StatusCode code, std::string message,
              FaultScope scope = {}) {
    inject(method, ReplyStatus{code, std::move(message)}, std::move(scope));
  }
  void clear_faults();

  // Refuses a share of every method's calls, picked as RandomRefusal says. The subject of a call
  // is the object its request is about: the user e-mail of an AlterInbound, the tag of the other
  // requests, the pattern of a QueryStats; calls a scripted fault answers are not counted.
  // Replaces any earlier random refusal; the counts of calls per subject start again from 0.
  void refuse_at_random(RandomRefusal refusal);
  void stop_refusing_at_random();
  // How many calls each method had refused at random (scripted faults not counted).
  std::map<std::string, std::size_t> refused_at_random_counts() const;

  std::size_t release_stalled() { return server_.release_stalled(); }
  std::size_t stalled_count() const { return server_.stalled_count(); }
  void drop_connections() { server_.drop_connections(); }
  bool restart() { return server_.restart(); }
  void set_options(XrayOptions options);

  // Called on gRPC's thread for every call once the model has answered it, before the reply goes
  // out; no lock of the stand-in is held, so it may call back into it.
  void set_call_observer(std::function<void(std::string_view method)> observer);

  // --- counters ---
  void set_counter(const std::string& name, std::int64_t value);
  void add_counter(const std::string& name, std::int64_t delta);
  std::map<std::string, std::int64_t> counters() const;

  // --- the model, seeded directly (no call recorded) and inspected ---
  bool seed_inbound(const ::xray::core::InboundHandlerConfig& inbound);
  bool seed_outbound(const ::xray::core::OutboundHandlerConfig& outbound);
  bool seed_rule(const ::xray::app::router::RoutingRule& rule);

  std::vector<std::string> inbound_tags() const;
  std::optional<::xray::core::InboundHandlerConfig> inbound(const std::string& tag) const;
  // E-mails of the users of an inbound, sorted; empty for an unknown inbound.
  std::vector<std::string> inbound_users(const std::string& tag) const;
  std::optional<::xray::common::protocol::User> inbound_user(const std::string& tag,
                                                             const std::string& email) const;
  std::vector<std::string> outbound_tags() const;
  std::optional<::xray::core::OutboundHandlerConfig> outbound(const std::string& tag) const;
  // Rule tags in rule order (rules without a tag are not listed).
  std::vector<std::string> rule_tags() const;
  std::optional<::xray::app::router::RoutingRule> rule(const std::string& rule_tag) const;

  // --- recorded calls ---
  std::vector<RecordedCall> calls() const { return server_.calls(); }
  std::vector<RecordedCall> calls(std::string_view method) const {
    return server_.calls(std::string(method));
  }
  std::size_t call_count(std::string_view method) const {
    return server_.call_count(std::string(method));
  }
  bool wait_for_calls(std::string_view method, std::size_t n,
                      std::chrono::milliseconds timeout = kWaitTimeout) const {
    return server_.wait_for_calls(std::string(method), n, timeout);
  }
  void clear_calls() { server_.clear_calls(); }

 private:
  struct Inbound {
    ::xray::core::InboundHandlerConfig config;
    std::map<std::string, ::xray::common::protocol::User> users;
  };
  struct ScopedFault {
    std::string method;
    XrayFault fault;
    FaultScope scope;
  };

  Reply answer(std::string_view method, const RecordedCall& call);
  std::optional<XrayFault> take_fault(std::string_view method,
                                      const std::vector<std::string>& subjects);
  std::optional<XrayFault> take_random_refusal(std::string_view method,
                                               const std::vector<std::string>& subjects);
  FinalReply apply(std::string_view method, const std::string& request);

  FinalReply add_inbound(const std::string& request);
  FinalReply remove_inbound(const std::string& request);
  FinalReply alter_inbound(const std::string& request);
  FinalReply add_outbound(const std::string& request);
  FinalReply remove_outbound(const std::string& request);
  FinalReply add_rule(const std::string& request);
  FinalReply remove_rule(const std::string& request);
  FinalReply query_stats(const std::string& request);
  void keep_rule(const ::xray::app::router::RoutingRule& rule);

  mutable std::mutex mu_;
  XrayOptions options_;
  std::vector<ScopedFault> faults_;
  RandomRefusals random_refusals_;
  std::map<std::string, std::size_t> refused_at_random_;  // by method
  std::map<std::string, Inbound> inbounds_;
  std::map<std::string, ::xray::core::OutboundHandlerConfig> outbounds_;
  // In rule order; the index finds a tagged rule without a walk, which keeps a model of many
  // thousand rules as quick as a small one.
  std::list<::xray::app::router::RoutingRule> rules_;
  std::map<std::string, std::list<::xray::app::router::RoutingRule>::iterator, std::less<>>
      rules_by_tag_;
  std::map<std::string, std::int64_t> counters_;
  std::shared_ptr<const std::function<void(std::string_view)>> observer_;
  FakeServer server_;  // last: stops before the model goes
};

// The request of a recorded call, decoded; nullopt if the bytes do not decode as M.
template <class M>
std::optional<M> decode_request(const RecordedCall& call) {
  M message;
  if (!message.ParseFromString(call.request)) return std::nullopt;
  return message;
}

// The message inside a typed message; nullopt if the type name is not M's or the value does not
// decode.
template <class M>
std::optional<M> unwrap_typed(const ::xray::common::serial::TypedMessage& typed) {
  M message;
  if (typed.type() != M::descriptor()->full_name()) return std::nullopt;
  if (!message.ParseFromString(typed.value())) return std::nullopt;
  return message;
}

}  // namespace korvane::testing
