/*
 * Models the Xray-core gRPC API in memory, so that tests can run a client against it, inspect what
 * the client configured and make chosen calls fail. Each call goes from the server's handler to
 * answer(), which looks for an injected fault, then draws a random refusal, and otherwise has
 * apply() decode and validate the request and change the tables of inbounds, outbounds, rules and
 * counters. A refused request leaves those tables as they were. Handlers run on gRPC's threads
 * while tests seed and read the same tables, so mu_ guards the model, the faults, the options and
 * the observer.
 */
#include "support/fake_xray.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "xray/app/proxyman/config.pb.h"
#include "xray/proxy/freedom.pb.h"
#include "xray/proxy/http.pb.h"
#include "xray/proxy/socks.pb.h"
#include "xray/proxy/vmess.pb.h"
#include "xray/proxy/vmess_inbound.pb.h"

namespace korvane::testing {

namespace {

namespace command = ::xray::app::proxyman::command;
namespace router = ::xray::app::router;
namespace stats = ::xray::app::stats::command;
using ::xray::common::serial::TypedMessage;

// These are compared byte for byte with TypedMessage.type(), so they must be the full protobuf
// names, without any URL prefix.
constexpr std::string_view kReceiverConfig = "xray.app.proxyman.ReceiverConfig";
constexpr std::string_view kSocksServer = "xray.proxy.socks.ServerConfig";
constexpr std::string_view kVmessInbound = "xray.proxy.vmess.inbound.Config";
constexpr std::string_view kSocksClient = "xray.proxy.socks.ClientConfig";
constexpr std::string_view kHttpClient = "xray.proxy.http.ClientConfig";
constexpr std::string_view kFreedom = "xray.proxy.freedom.Config";
constexpr std::string_view kVmessAccount = "xray.proxy.vmess.Account";
constexpr std::string_view kSocksAccount = "xray.proxy.socks.Account";
constexpr std::string_view kHttpAccount = "xray.proxy.http.Account";
constexpr std::string_view kAddUser = "xray.app.proxyman.command.AddUserOperation";
constexpr std::string_view kRemoveUser = "xray.app.proxyman.command.RemoveUserOperation";
constexpr std::string_view kRouterConfig = "xray.app.router.Config";

FinalReply ok(const google::protobuf::Message& response) {
  return ReplyMessage{response.SerializeAsString()};
}
// The reply still carries one message of zero bytes, which decodes as a message with all fields at
// their defaults; ReplyNoMessage would send none at all.
FinalReply ok_empty() { return ReplyMessage{}; }  // every response but QueryStats has no fields
FinalReply refused(std::string message) {
  return ReplyStatus{grpc::StatusCode::UNKNOWN, std::move(message)};
}
// Bytes that do not parse answer INTERNAL, which keeps them apart from the model's own refusals,
// which answer UNKNOWN.
FinalReply undecodable_request() {
  return ReplyStatus{grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request"};
}

// Zero bytes parse successfully into a default message. An empty AddInbound request is therefore
// not undecodable: it gets as far as "inbound proxy settings missing".
template <class M>
std::optional<M> parse(const std::string& bytes) {
  M message;
  if (!message.ParseFromString(bytes)) return std::nullopt;
  return message;
}

// Hides the message type behind a plain function signature, so that decoders of different types
// fit in one table.
template <class M>
bool decodes_as(const std::string& bytes) {
  M message;
  return message.ParseFromString(bytes);
}

// The typed messages the model can load.
struct KnownType {
  std::string_view name;
  bool (*decodes)(const std::string&);
};
// A type must have an entry here as well as a place in the caller's allowed list; typed_fault()
// refuses it as unloadable if either is absent.
constexpr KnownType kKnownTypes[] = {
    {kReceiverConfig, decodes_as<::xray::app::proxyman::ReceiverConfig>},
    {kSocksServer, decodes_as<::xray::proxy::socks::ServerConfig>},
    {kVmessInbound, decodes_as<::xray::proxy::vmess::inbound::Config>},
    {kSocksClient, decodes_as<::xray::proxy::socks::ClientConfig>},
    {kHttpClient, decodes_as<::xray::proxy::http::ClientConfig>},
    {kFreedom, decodes_as<::xray::proxy::freedom::Config>},
    {kVmessAccount, decodes_as<::xray::proxy::vmess::Account>},
    {kSocksAccount, decodes_as<::xray::proxy::socks::Account>},
    {kHttpAccount, decodes_as<::xray::proxy::http::Account>},
    {kAddUser, decodes_as<command::AddUserOperation>},
    {kRemoveUser, decodes_as<command::RemoveUserOperation>},
    {kRouterConfig, decodes_as<router::Config>},
};

// Why Xray-core could not load a typed message that must be one of `allowed`; nullopt if it can.
std::optional<std::string> typed_fault(const TypedMessage& typed,
                                       std::initializer_list<std::string_view> allowed) {
  // The type is looked up before it is known to be allowed, but `known` is dereferenced only after
  // the check against the end of the table.
  auto known = std::ranges::find(kKnownTypes, std::string_view(typed.type()), &KnownType::name);
  // A known type in the wrong place gets the same answer as an unknown one: a freedom config as
  // inbound proxy settings yields "unable to load message type: xray.proxy.freedom.Config".
  if (std::ranges::find(allowed, typed.type()) == allowed.end() ||
      known == std::ranges::end(kKnownTypes)) {
    return "unable to load message type: " + typed.type();
  }
  if (!known->decodes(typed.value())) return "failed to decode " + typed.type();
  return std::nullopt;
}

// Why a user cannot be taken with accounts of the given type; nullopt if it can.
std::optional<std::string> user_fault(const ::xray::common::protocol::User& user,
                                      std::string_view account_type) {
  if (!user.has_account()) return "failed to parse user: Account is missing";
  // Any of the three account types passes this step, so an account that is unknown or does not
  // decode is reported differently from a valid one of the wrong protocol, which the next check
  // catches. An http account offered to a VMess inbound gives "failed to parse user:
  // xray.proxy.http.Account does not fit here".
  if (auto fault = typed_fault(user.account(), {kVmessAccount, kSocksAccount, kHttpAccount})) {
    return "failed to parse user: " + *fault;
  }
  if (user.account().type() != account_type) {
    return "failed to parse user: " + user.account().type() + " does not fit here";
  }
  return std::nullopt;
}

// Yields one entry per rule in request order, with an empty string for an untagged rule, and an
// empty list when the config cannot be unwrapped.
std::vector<std::string> rule_tags_of(const TypedMessage& config) {
  std::vector<std::string> tags;
  if (auto parsed = unwrap_typed<router::Config>(config)) {
    for (const auto& rule : parsed->rule()) tags.push_back(rule.rule_tag());
  }
  return tags;
}

// The tags, e-mails or pattern a request names, for scoped faults.
std::vector<std::string> subjects_of(std::string_view method, const std::string& request) {
  namespace m = xray_method;
  if (method == m::add_inbound) {
    if (auto r = parse<command::AddInboundRequest>(request)) return {r->inbound().tag()};
  } else if (method == m::remove_inbound) {
    if (auto r = parse<command::RemoveInboundRequest>(request)) return {r->tag()};
  } else if (method == m::alter_inbound) {
    if (auto r = parse<command::AlterInboundRequest>(request)) {
      // Both the inbound's tag and the user's e-mail are listed, so a fault can be scoped to
      // either. Adding user "bob" to inbound "in-1" gives {"in-1", "bob"}; the e-mail must stay
      // last because random_subject() takes the last entry.
      std::vector<std::string> subjects{r->tag()};
      if (auto add = unwrap_typed<command::AddUserOperation>(r->operation())) {
        subjects.push_back(add->user().email());
      } else if (auto remove = unwrap_typed<command::RemoveUserOperation>(r->operation())) {
        subjects.push_back(remove->email());
      }
      return subjects;
    }
  } else if (method == m::add_outbound) {
    if (auto r = parse<command::AddOutboundRequest>(request)) return {r->outbound().tag()};
  } else if (method == m::remove_outbound) {
    if (auto r = parse<command::RemoveOutboundRequest>(request)) return {r->tag()};
  } else if (method == m::add_rule) {
    if (auto r = parse<router::command::AddRuleRequest>(request)) return rule_tags_of(r->config());
  } else if (method == m::remove_rule) {
    if (auto r = parse<router::command::RemoveRuleRequest>(request)) return {r->rule_tag()};
  } else if (method == m::query_stats) {
    if (auto r = parse<stats::QueryStatsRequest>(request)) return {r->pattern()};
  }
  // A request that does not parse names no subject, so only faults without a subject scope can hit
  // it.
  return {};
}

// The subject a random refusal is drawn for: the last one a request names (the e-mail of an
// AlterInbound, the tag of the other requests).
std::string random_subject(const std::vector<std::string>& subjects) {
  // Requests without subjects all share the empty subject and thus one count. An AddRule with
  // rules "a" and "b" is drawn for "b" alone.
  return subjects.empty() ? std::string() : subjects.back();
}

template <class Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

}  // namespace

FakeXray::FakeXray(ListenAddress address, XrayOptions options)
    : options_(options), server_(std::move(address)) {
  // Every method gets the same handler with its own path bound. The captured `this` ties the
  // handlers to this object, so it must stay in place for as long as the server can call them.
  for (auto method : xray_method::all) {
    server_.set_handler(std::string(method), [this, method](const RecordedCall& call) {
      // The reply is settled before the observer runs, so an observer that reads the model already
      // sees the effect of the call. A stalled call is the exception: it is applied only on
      // release.
      Reply reply = answer(method, call);
      std::shared_ptr<const std::function<void(std::string_view)>> observer;
      {
        std::lock_guard lock(mu_);
        // Copying the shared pointer keeps the observer alive even if set_call_observer() replaces
        // it meanwhile, and lets it run without mu_ held, so it may call back into this object.
        observer = observer_;
      }
      if (observer) (*observer)(method);
      return reply;
    });
  }
}

void FakeXray::set_call_observer(std::function<void(std::string_view method)> observer) {
  // An empty function is stored as a null pointer, which is what the handler tests for before
  // calling.
  auto shared =
      observer ? std::make_shared<const std::function<void(std::string_view)>>(std::move(observer))
               : nullptr;
  std::lock_guard lock(mu_);
  observer_ = std::move(shared);
}

void FakeXray::inject(std::string_view method, XrayFault fault, FaultScope scope) {
  // take_fault() decrements before it compares with 0, so a stored count of 0 would still hit a
  // call. An unset `times` does not equal 0 and passes.
  if (scope.times == 0u) return;  // a fault for no call at all
  std::lock_guard lock(mu_);
  faults_.push_back({std::string(method), std::move(fault), std::move(scope)});
}

void FakeXray::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeXray::refuse_at_random(RandomRefusal refusal) {
  std::lock_guard lock(mu_);
  // Starting again resets the per-subject call counts, but not the totals in refused_at_random_,
  // which keep adding up.
  random_refusals_.start(std::move(refusal));
}

void FakeXray::stop_refusing_at_random() {
  std::lock_guard lock(mu_);
  random_refusals_.stop();
}

std::map<std::string, std::size_t> FakeXray::refused_at_random_counts() const {
  std::lock_guard lock(mu_);
  return refused_at_random_;
}

void FakeXray::set_options(XrayOptions options) {
  std::lock_guard lock(mu_);
  // Later calls see the new options, as do stalled calls released afterwards; inbounds and rules
  // already held are not checked again.
  options_ = options;
}

std::optional<XrayFault> FakeXray::take_fault(std::string_view method,
                                              const std::vector<std::string>& subjects) {
  std::lock_guard lock(mu_);
  // Faults are tried in the order they were injected and the first match wins, so an earlier
  // unscoped fault hides a later one scoped to a subject.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != method) continue;
    if (it->scope.subject && std::ranges::find(subjects, *it->scope.subject) == subjects.end()) {
      continue;
    }
    // Copied first, because the erase below destroys the entry. With times = 2 the first hit
    // leaves 1 and the second reaches 0 and removes the fault; without `times` it stays until
    // clear_faults().
    XrayFault fault = it->fault;
    if (it->scope.times && --*it->scope.times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

std::optional<XrayFault> FakeXray::take_random_refusal(std::string_view method,
                                                       const std::vector<std::string>& subjects) {
  std::lock_guard lock(mu_);
  // The count goes by subject and not by method: an AddInbound and a RemoveInbound of the same tag
  // are calls n and n + 1 of one sequence.
  auto refused = random_refusals_.next(random_subject(subjects));
  if (!refused) return std::nullopt;
  ++refused_at_random_[std::string(method)];
  return *refused;
}

Reply FakeXray::answer(std::string_view method, const RecordedCall& call) {
  const auto subjects = subjects_of(method, call.request);
  auto fault = take_fault(method, subjects);
  // Injected faults take precedence, and a call they hit is not counted for the random draw, so it
  // does not shift which later calls are refused.
  if (!fault) fault = take_random_refusal(method, subjects);
  if (!fault) {
    // apply() returns the narrower FinalReply; the visit moves whichever alternative it holds into
    // a Reply.
    return std::visit([](auto&& r) -> Reply { return std::move(r); }, apply(method, call.request));
  }
  if (std::holds_alternative<StallCall>(*fault)) {
    // The request is copied because the lambda runs long after `call` is gone. It is applied on
    // release, against the model as it is then: a stalled AddInbound is refused if its tag was
    // taken in the meantime. A stall dropped with the server changes nothing.
    return ReplyStall{[this, method, request = call.request] { return apply(method, request); }};
  }
  return std::visit(
      [](auto&& r) -> Reply {
        using R = std::decay_t<decltype(r)>;
        // std::visit needs this branch to compile for every alternative, although a StallCall has
        // already returned.
        if constexpr (std::is_same_v<R, StallCall>) {
          return ReplyStall{};  // handled above
        } else {
          return std::move(r);
        }
      },
      std::move(*fault));
}

FinalReply FakeXray::apply(std::string_view method, const std::string& request) {
  namespace m = xray_method;
  // Held for the whole request, so each call is atomic towards other calls and the test's
  // accessors. The functions called below rely on this and do not lock mu_ themselves.
  std::lock_guard lock(mu_);
  if (method == m::add_inbound) return add_inbound(request);
  if (method == m::remove_inbound) return remove_inbound(request);
  if (method == m::alter_inbound) return alter_inbound(request);
  if (method == m::add_outbound) return add_outbound(request);
  if (method == m::remove_outbound) return remove_outbound(request);
  if (method == m::add_rule) return add_rule(request);
  if (method == m::remove_rule) return remove_rule(request);
  // The fallback takes any method not listed above, so a new method in xray_method::all needs its
  // own line here, or it would be parsed as a stats query.
  return query_stats(request);
}

FinalReply FakeXray::add_inbound(const std::string& request) {
  auto parsed = parse<command::AddInboundRequest>(request);
  if (!parsed) return undecodable_request();
  const auto& config = parsed->inbound();
  // Receiver settings are optional but must be loadable when present; proxy settings are required.
  if (config.has_receiver_settings()) {
    if (auto fault = typed_fault(config.receiver_settings(), {kReceiverConfig})) {
      return refused(*fault);
    }
  }
  if (!config.has_proxy_settings()) return refused("inbound proxy settings missing");
  if (auto fault = typed_fault(config.proxy_settings(), {kSocksServer, kVmessInbound})) {
    return refused(*fault);
  }
  // Validation comes first, so an untagged inbound with bad settings is still refused, while a
  // good one is accepted without being stored.
  if (config.tag().empty()) return ok_empty();  // untagged: unreachable by the API later
  if (inbounds_.contains(config.tag())) return refused("existing tag found");
  // The user table starts empty: users written inside the proxy settings are not read into it, so
  // inbound_users() lists only those added through AlterInbound.
  inbounds_[config.tag()] = Inbound{config, {}};
  return ok_empty();
}

FinalReply FakeXray::remove_inbound(const std::string& request) {
  auto parsed = parse<command::RemoveInboundRequest>(request);
  if (!parsed) return undecodable_request();
  if (inbounds_.erase(parsed->tag()) == 0) return refused("handler not found");
  return ok_empty();
}

FinalReply FakeXray::alter_inbound(const std::string& request) {
  auto parsed = parse<command::AlterInboundRequest>(request);
  if (!parsed) return undecodable_request();
  const auto& operation = parsed->operation();
  // The type is checked by hand so that an unknown operation and a known one with bad bytes get
  // different messages.
  if (operation.type() != kAddUser && operation.type() != kRemoveUser) {
    return refused("unable to load message type: " + operation.type());
  }
  auto add = unwrap_typed<command::AddUserOperation>(operation);
  auto remove = unwrap_typed<command::RemoveUserOperation>(operation);
  // Past this line exactly one of the two is set, since the operation has a single type; the
  // removal at the end relies on that when it dereferences `remove`.
  if (!add && !remove) return refused("failed to decode " + operation.type());

  auto it = inbounds_.find(parsed->tag());
  if (it == inbounds_.end()) return refused("handler not found");
  Inbound& inbound = it->second;
  // An inbound that is not socks is treated as VMess and takes VMess accounts. The inbound's
  // existence and its ability to manage users are checked before the user itself, which decides
  // the message when several things are wrong.
  const bool socks = inbound.config.proxy_settings().type() == kSocksServer;
  if (socks && !options_.socks_manages_users) return refused("proxy is not a UserManager");

  if (add) {
    const auto& user = add->user();
    if (auto fault = user_fault(user, socks ? kSocksAccount : kVmessAccount)) {
      return refused(*fault);
    }
    if (inbound.users.contains(user.email())) {
      return refused("User " + user.email() + " already exists.");
    }
    inbound.users[user.email()] = user;
    return ok_empty();
  }
  if (inbound.users.erase(remove->email()) == 0) {
    return refused("User " + remove->email() + " not found.");
  }
  return ok_empty();
}

FinalReply FakeXray::add_outbound(const std::string& request) {
  auto parsed = parse<command::AddOutboundRequest>(request);
  if (!parsed) return undecodable_request();
  const auto& config = parsed->outbound();
  if (!config.has_proxy_settings()) return refused("outbound proxy settings missing");
  const auto& settings = config.proxy_settings();
  if (auto fault = typed_fault(settings, {kSocksClient, kHttpClient, kFreedom})) {
    return refused(*fault);
  }
  // socks and http client configurations share field 1, the server endpoints
  if (settings.type() != kFreedom) {
    // Parsing an http configuration as a socks one is enough to reach its servers and their users;
    // the accounts inside are typed messages, so each is still checked against the type its own
    // protocol needs.
    auto endpoints = parse<::xray::proxy::socks::ClientConfig>(settings.value());
    if (!endpoints) return refused("failed to decode " + settings.type());
    const auto account_type = settings.type() == kSocksClient ? kSocksAccount : kHttpAccount;
    for (const auto& server : endpoints->server()) {
      for (const auto& user : server.user()) {
        // One bad user on any server refuses the whole outbound, before anything is stored.
        if (auto fault = user_fault(user, account_type)) return refused(*fault);
      }
    }
  }
  if (config.tag().empty()) return ok_empty();
  if (outbounds_.contains(config.tag())) return refused("existing tag found");
  outbounds_[config.tag()] = config;
  return ok_empty();
}

FinalReply FakeXray::remove_outbound(const std::string& request) {
  auto parsed = parse<command::RemoveOutboundRequest>(request);
  if (!parsed) return undecodable_request();
  // Removing an unknown tag succeeds, unlike in remove_inbound(), so a client gets no sign that
  // the outbound was absent.
  outbounds_.erase(parsed->tag());
  return ok_empty();
}

FinalReply FakeXray::add_rule(const std::string& request) {
  auto parsed = parse<router::command::AddRuleRequest>(request);
  if (!parsed) return undecodable_request();
  if (!options_.routing_configured) return refused("not enough information for making a decision");
  if (auto fault = typed_fault(parsed->config(), {kRouterConfig})) return refused(*fault);
  // Dereferenced below without a check: typed_fault() has just confirmed both the type and that
  // the bytes decode.
  auto config = unwrap_typed<router::Config>(parsed->config());

  // Every tag is checked before a rule is taken: a refused call leaves the rules as they were.
  const bool append = parsed->should_append();
  // The views point into `config`, which outlives the set.
  std::set<std::string_view> tags;
  for (const auto& rule : config->rule()) {
    const auto& tag = rule.rule_tag();
    if (tag.empty()) continue;
    // Tags already held count only when appending, since otherwise those rules are about to go;
    // repeats within the request always count. With "a" held, appending "b", "a" is refused at "a"
    // and "b" is not kept, while replacing with "b", "a" succeeds.
    if ((append && rules_by_tag_.contains(tag)) || !tags.insert(tag).second) {
      return refused("duplicate ruleTag " + tag);
    }
  }
  // Without append the request replaces everything, untagged rules included, so an empty config
  // clears the table. The index goes first because it holds iterators into rules_.
  if (!append) {
    rules_by_tag_.clear();
    rules_.clear();
  }
  for (const auto& rule : config->rule()) keep_rule(rule);
  return ok_empty();
}

void FakeXray::keep_rule(const router::RoutingRule& rule) {
  // rules_ keeps the order, and rules_by_tag_ maps a tag to its position there, so those iterators
  // must stay valid while other rules are inserted and erased. Untagged rules are kept but not
  // indexed, so remove_rule() cannot reach them.
  const auto it = rules_.insert(rules_.end(), rule);
  if (!rule.rule_tag().empty()) rules_by_tag_.emplace(rule.rule_tag(), it);
}

FinalReply FakeXray::remove_rule(const std::string& request) {
  auto parsed = parse<router::command::RemoveRuleRequest>(request);
  if (!parsed) return undecodable_request();
  if (auto it = rules_by_tag_.find(parsed->rule_tag()); it != rules_by_tag_.end()) {
    // The rule is erased before its index entry, because that entry holds the iterator needed to
    // find it. An unknown tag is not an error.
    rules_.erase(it->second);
    rules_by_tag_.erase(it);
  }
  return ok_empty();
}

FinalReply FakeXray::query_stats(const std::string& request) {
  auto parsed = parse<stats::QueryStatsRequest>(request);
  if (!parsed) return undecodable_request();
  stats::QueryStatsResponse response;
  for (auto& [name, value] : counters_) {
    // The pattern is a plain substring, and an empty one matches every counter.
    if (name.find(parsed->pattern()) == std::string::npos) continue;
    auto* stat = response.add_stat();
    stat->set_name(name);
    stat->set_value(value);
    // The value was copied into the response first, so a counter at 120 is reported as 120 and
    // then reads 0. It keeps its name and shows up as 0 in the next query. As mu_ is held, no
    // add_counter() can fall between the read and the reset.
    if (parsed->reset()) value = 0;
  }
  return ok(response);
}

void FakeXray::set_counter(const std::string& name, std::int64_t value) {
  std::lock_guard lock(mu_);
  counters_[name] = value;
}

void FakeXray::add_counter(const std::string& name, std::int64_t delta) {
  std::lock_guard lock(mu_);
  // A counter not seen before starts from 0.
  counters_[name] += delta;
}

std::map<std::string, std::int64_t> FakeXray::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

bool FakeXray::seed_inbound(const ::xray::core::InboundHandlerConfig& inbound) {
  std::lock_guard lock(mu_);
  // Seeding skips the checks of add_inbound(), so a test can hold settings the API would refuse. A
  // tag already present keeps its inbound and its users, and the result is false.
  return inbounds_.try_emplace(inbound.tag(), Inbound{inbound, {}}).second;
}

bool FakeXray::seed_outbound(const ::xray::core::OutboundHandlerConfig& outbound) {
  std::lock_guard lock(mu_);
  return outbounds_.try_emplace(outbound.tag(), outbound).second;
}

bool FakeXray::seed_rule(const ::xray::app::router::RoutingRule& rule) {
  std::lock_guard lock(mu_);
  // Untagged rules are never in the index, so any number of them can be seeded.
  if (rules_by_tag_.contains(rule.rule_tag())) return false;
  keep_rule(rule);
  return true;
}

std::vector<std::string> FakeXray::inbound_tags() const {
  std::lock_guard lock(mu_);
  return keys_of(inbounds_);
}

std::optional<::xray::core::InboundHandlerConfig> FakeXray::inbound(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = inbounds_.find(tag);
  if (it == inbounds_.end()) return std::nullopt;
  return it->second.config;
}

std::vector<std::string> FakeXray::inbound_users(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = inbounds_.find(tag);
  // An unknown inbound and one without users both give an empty list; inbound() tells them apart.
  if (it == inbounds_.end()) return {};
  return keys_of(it->second.users);
}

std::optional<::xray::common::protocol::User> FakeXray::inbound_user(
    const std::string& tag, const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = inbounds_.find(tag);
  if (it == inbounds_.end()) return std::nullopt;
  auto user = it->second.users.find(email);
  if (user == it->second.users.end()) return std::nullopt;
  return user->second;
}

std::vector<std::string> FakeXray::outbound_tags() const {
  std::lock_guard lock(mu_);
  return keys_of(outbounds_);
}

std::optional<::xray::core::OutboundHandlerConfig> FakeXray::outbound(
    const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = outbounds_.find(tag);
  if (it == outbounds_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeXray::rule_tags() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> tags;
  // Walks rules_ and not the index, so the tags come in the order of the rules.
  for (const auto& rule : rules_) {
    if (!rule.rule_tag().empty()) tags.push_back(rule.rule_tag());
  }
  return tags;
}

std::optional<::xray::app::router::RoutingRule> FakeXray::rule(const std::string& rule_tag) const {
  std::lock_guard lock(mu_);
  // The scan also covers rules the index leaves out: an empty tag returns the first untagged rule.
  for (const auto& rule : rules_) {
    if (rule.rule_tag() == rule_tag) return rule;
  }
  return std::nullopt;
}

}  // namespace korvane::testing
