// A long random life of the agent: thousands of updates of a few hundred proxy instances, pushed
// in bursts, while the stand-in Xray-core refuses a share of the requests, the stand-in control
// plane a share of the traffic reports, and traffic counters tick. A model of the agent's records,
// fed with the same updates and told the same refusals, predicts what each burst leaves behind;
// between bursts the stand-in's objects, the requests it got and the ERROR lines must be exactly
// what the model says. At the end every byte counted has been reported once, the agent's resident
// size has stopped growing, and the end of the stream removes everything. The seed is fixed and
// printed; KORVANE_SOAK_SEED runs another one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/node_fixture.h"
#include "support/xray_call_text.h"
#include "xray/proxy/socks.pb.h"
#include "xray/proxy/vmess.pb.h"

namespace korvane::e2e {
namespace {

namespace method = testing::xray_method;

// Used when the environment gives no seed. The update source and the refusals of requests take the
// seed itself, the traffic ticker takes seed + 1 and the refusals of traffic reports seed + 2.
constexpr std::uint64_t kSeed = 0x50a4'2025'0611;
// Has to be a multiple of kInitialInstances: with 300 and 30 the initial instances sit at indices
// 0, 10, ..., 290, and the count of received configurations at the end finds them again by index %
// 10 == 0.
constexpr std::size_t kInstances = 300;
constexpr std::size_t kInitialInstances = 30;
// Pushed in kBursts equal parts, 250 updates each. With a count that does not divide evenly the
// remainder would not be pushed, while the summary line would still print the full number.
constexpr std::size_t kUpdates = 5000;
constexpr std::size_t kBursts = 20;
constexpr std::uint32_t kRefusedPerMille = 50;
constexpr std::string_view kRefusal = "refused by the soak";
constexpr std::uint32_t kSocksPort = 1080;
constexpr std::uint32_t kVmessPort = 10086;
// Every password holds this mark and every VMess id starts with the other, so one search finds
// any secret in the output.
constexpr std::string_view kPasswordMark = "sk7q";
// Eight hex digits and a dash, the first group of a UUID, so an id that starts with it still has a
// UUID's shape.
constexpr std::string_view kVmessIdMark = "5ec2e7a1-";
// How long a burst may take to apply: far beyond what it needs, also under the sanitizers.
constexpr std::chrono::seconds kBurstBound{120};
// An agent that neither sends an update's request nor writes a line for this long has stopped
// applying updates.
constexpr std::chrono::seconds kQuietBound{10};
// How long the traffic counted may take to be reported: a few report cycles.
constexpr std::chrono::seconds kTrafficBound{60};
// Bounds the growth from about two thirds of the bursts to the last one, not the total size.
constexpr long kRssGrowthLimitKib = 1024;

// The sanitizers hold freed memory back for a while, so under them the resident size says nothing
// of leaks. (g++ names them by macros, clang by features.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssTellsLeaks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test has an #if of its own because a preprocessor without __has_feature could not
// parse it in one condition with defined().
constexpr bool kRssTellsLeaks = false;
#else
constexpr bool kRssTellsLeaks = true;
#endif
#else
constexpr bool kRssTellsLeaks = true;
#endif

// Base 0 lets the variable hold decimal or 0x-prefixed hex, so the seed TearDown() prints can be
// pasted back as it is. Text that does not start with a number gives seed 0, not the default.
std::uint64_t soak_seed() {
  const char* text = std::getenv("KORVANE_SOAK_SEED");
  return text ? std::strtoull(text, nullptr, 0) : kSeed;
}

testing::RandomRefusal refusal_for(std::uint64_t seed) {
  return {.seed = seed,
          .per_mille = kRefusedPerMille,
          .status = {grpc::StatusCode::UNKNOWN, std::string(kRefusal)}};
}

// Has its own seed offset and its own status, so refused reports are drawn apart from refused
// requests and cannot be taken for them by their message.
testing::RandomRefusal report_refusal_for(std::uint64_t seed) {
  return {.seed = seed + 2,
          .per_mille = kRefusedPerMille,
          .status = {grpc::StatusCode::UNAVAILABLE, "report store busy"}};
}

// The form in which a refused call's status ends an ERROR line. The lines are compared letter by
// letter, so a change in how the agent prints a status has to be made here too. The doubled braces
// come out as "metadata: {}".
std::string refusal_text() {
  return fmt::format("status: Unknown, message: \"{}\", details: [], metadata: {{}}", kRefusal);
}

// --- what the control plane sends ---

std::uint64_t user_id_at(std::size_t index) { return 400 + index / 2; }  // two instances a user
// Unique per index, unlike the user id: indices 2 and 3 share user 401 but have the instance ids
// 8002 and 8003. Traffic sums can therefore be keyed by this id alone.
std::uint64_t instance_id_at(std::size_t index) { return 8000 + index; }
std::string name_at(std::size_t index) { return name_of(user_id_at(index), instance_id_at(index)); }

// Equality over all fields decides whether an UPDATE replaces the inbound user: a new password
// under the same username is a different user.
struct UserSpec {
  bool vmess = false;
  std::string username;  // SOCKS5 only
  std::string secret;    // the SOCKS5 password or the VMess id
  bool operator==(const UserSpec&) const = default;
};

// Equality compares the raw fields, so two upstreams can differ here and still read the same in
// upstream_text_of(), for instance when just the username of a login without password changes. The
// model then still expects the outbound to be removed and added again.
struct UpstreamSpec {
  bool http = false;
  std::string host;
  std::uint32_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const UpstreamSpec&) const = default;
};

// The index fixes user id, instance id and name; an update changes the other two parts and leaves
// the index alone.
struct InstanceSpec {
  std::size_t index = 0;
  UserSpec user;
  UpstreamSpec upstream;
};

struct Update {
  std::int32_t type = kCreate;
  InstanceSpec spec;
};

// Sets one inbound and one outbound message. The ids come from the index, so the configuration and
// the model's name_at() speak of the same instance.
inbound::ProxyInstanceConfiguration configuration_of(const InstanceSpec& spec) {
  inbound::ProxyInstanceConfiguration config;
  config.set_user_id(user_id_at(spec.index));
  config.set_id(instance_id_at(spec.index));
  if (spec.user.vmess) {
    config.mutable_vmess_inbound()->set_uuid(spec.user.secret);
  } else {
    config.mutable_socks5_inbound()->set_username(spec.user.username);
    config.mutable_socks5_inbound()->set_password(spec.user.secret);
  }
  // Generic because the HTTP and the SOCKS5 outbound are different message types with the same
  // setters. A missing username or password stays unset instead of being sent as an empty string.
  const auto fill = [&](auto& upstream) {
    upstream.set_host(spec.upstream.host);
    upstream.set_port(spec.upstream.port);
    if (spec.upstream.username) upstream.set_username(*spec.upstream.username);
    if (spec.upstream.password) upstream.set_password(*spec.upstream.password);
  };
  if (spec.upstream.http) {
    fill(*config.mutable_http_outbound());
  } else {
    fill(*config.mutable_socks5_outbound());
  }
  return config;
}

// Random updates, mostly what a control plane would send (a CREATE for an instance it does not
// have, UPDATEs and a DELETE for one it has), now and then one that does not fit.
class UpdateSource {
 public:
  explicit UpdateSource(std::uint64_t seed) : random_(seed) {}

  // Records the instance as live, so that next() goes on with updates and deletes for it. Called
  // for the initial instances before the first next().
  InstanceSpec initial_instance(std::size_t index) {
    auto spec = fresh(index);
    live_[index] = spec;
    return spec;
  }

  // For an instance not held: 85% CREATE, 10% UPDATE, 5% DELETE. For one held: 10% CREATE, 60%
  // UPDATE, 30% DELETE. live_ follows what was sent, not what the agent managed to apply, so after
  // a refusal even a fitting update can meet a record that is missing or left over.
  Update next() {
    const std::size_t index = pick(kInstances);
    const auto live = live_.find(index);
    if (live == live_.end()) {
      const int roll = percent();
      if (roll < 85) return created(index);
      // The misfits, here and in the CREATE for a live instance below, leave live_ as it is: the
      // control plane's view does not change by them.
      return {roll < 95 ? kUpdate : kDelete, fresh(index)};
    }
    const int roll = percent();
    if (roll < 10) return {kCreate, fresh(index)};
    if (roll < 70) return updated(live->second);
    // One DELETE in ten carries a newly drawn user and upstream. When that user has the other
    // protocol, the model looks under the other inbound tag and may find no user to remove. The
    // spec is copied into the update before the erase destroys it.
    Update update{kDelete, percent() < 90 ? live->second : fresh(index)};
    live_.erase(live);
    return update;
  }

 private:
  Update created(std::size_t index) {
    auto spec = fresh(index);
    live_[index] = spec;
    return {kCreate, spec};
  }

  // Changes the live spec in place, so the next update builds on this one. A quarter switch
  // protocol, 45% draw a new user of the same protocol, 30% keep the user; the upstream changes in
  // half of them. About 15% thus carry nothing new and should cause no request if the agent's
  // records agree.
  Update updated(InstanceSpec& spec) {
    const int user_roll = percent();
    if (user_roll < 25) {
      spec.user = user(!spec.user.vmess);
    } else if (user_roll < 70) {
      spec.user = user(spec.user.vmess);
    }
    if (percent() < 50) spec.upstream = upstream();
    return {kUpdate, spec};
  }

  // The braces fix the order of the draws: protocol, user, upstream.
  InstanceSpec fresh(std::size_t index) { return {index, user(percent() < 50), upstream()}; }

  UserSpec user(bool vmess) {
    if (vmess) {
      // Fills the groups after the mark to the shape of a version 4 UUID: four hex digits, "4" and
      // three, "8" and three, then twelve from the low 48 bits of a draw. The username stays
      // empty.
      return {true,
              {},
              fmt::format("{}{:04x}-4{:03x}-8{:03x}-{:012x}", kVmessIdMark, pick(0x10000),
                          pick(0x1000), pick(0x1000), random_() & 0xffff'ffff'ffffu)};
    }
    // Usernames come from a pool of 1000, so different instances can share one; what tells users
    // apart in Xray-core is the instance name.
    return {false, fmt::format("u{}", pick(1000)),
            fmt::format("{}-pw-{:08x}", kPasswordMark, pick(1u << 31))};
  }

  UpstreamSpec upstream() {
    UpstreamSpec spec;
    spec.http = percent() < 50;
    spec.host = percent() < 50 ? fmt::format("198.51.100.{}", 1 + pick(254))
                               : fmt::format("up{}.example.net", pick(100));
    // Seven in ten take one of the ports 1080, 2104 and 3128, the others anything from 1 to 65535;
    // port 0 is not drawn.
    spec.port = percent() < 70 ? 1080 + static_cast<std::uint32_t>(pick(3)) * 1024
                               : 1 + static_cast<std::uint32_t>(pick(65535));
    // One draw covers all four kinds of login: 0-49 username and password, 50-64 username alone,
    // 65-89 neither, 90-99 password alone. The half logins exercise the rule that a login counts
    // when both parts are there.
    const int login = percent();
    if (login < 65) spec.username = fmt::format("up{}", pick(100));
    if (login < 50 || login >= 90) {
      spec.password = fmt::format("{}-up-{:08x}", kPasswordMark, pick(1u << 31));
    }
    return spec;
  }

  // Returns 0 to bound - 1. The bound must be at least 1, since 0 - 1 would wrap to the largest
  // size_t.
  std::size_t pick(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }
  int percent() { return static_cast<int>(pick(100)); }

  std::mt19937_64 random_;
  // Its references stay valid while other entries come and go, which updated() relies on when it
  // edits a spec in place.
  std::map<std::size_t, InstanceSpec> live_;  // what the control plane holds
};

// --- the model of the agent's records ---

std::string_view inbound_tag_of(const UserSpec& user) { return user.vmess ? kVmessTag : kSocksTag; }

// Must give the same text as held_user_text() for the same user, as the two are compared as
// strings.
std::string user_text(const UserSpec& user) {
  return user.vmess ? "vmess " + user.secret
                    : fmt::format("socks {}:{}", user.username, user.secret);
}

// As upstream_text() reads the stand-in's outbound: the login only when both parts are there.
std::string upstream_text_of(const UpstreamSpec& upstream) {
  std::string text =
      fmt::format("{} {}:{}", upstream.http ? "http" : "socks", upstream.host, upstream.port);
  // A username or a password alone leaves the text at type, host and port, for example "http
  // up7.example.net:3128".
  if (upstream.username && upstream.password) {
    text += fmt::format(" {}:{}", *upstream.username, *upstream.password);
  }
  return text;
}

// The agent's repositories as far as one instance goes, driven step by step as the update task
// drives them: each step checks the record, sends its request, and changes the record only when
// the request went through; a failed step ends the update with one ERROR line and undoes nothing.
class AgentModel {
 public:
  explicit AgentModel(testing::RandomRefusal refusal) : refusal_(std::move(refusal)) {}

  // Fills the records without noting requests, updates or errors. The start-up runs before
  // refusals are switched on and before the test marks where to begin comparing calls, so it is
  // taken to succeed in full.
  void set_up(const InstanceSpec& spec) {
    auto& held = instances_[name_at(spec.index)].held;
    held.users[std::string(inbound_tag_of(spec.user))] = spec.user;
    held.outbound = spec.upstream;
    held.rule = true;
  }

  // Must see the updates in the order they are pushed, since each outcome depends on the records
  // the earlier ones left. The update is counted before any step, because the agent logs its
  // configuration as received even if the first check then fails.
  void apply(const Update& update) {
    const std::string name = name_at(update.spec.index);
    auto& instance = instances_[name];
    ++instance.updates;
    Step step{*this, instance, name};
    switch (update.type) {
      case kCreate:
        step.create(update.spec);
        break;
      case kUpdate:
        step.update(update.spec);
        break;
      default:
        step.remove(update.spec);
    }
  }

  // Every object the agent has made in Xray-core and not removed, in the form held_objects()
  // reads them from the stand-in.
  std::set<std::string> objects() const {
    // The two inbounds are expected from start to end of the bursts; no update adds or removes
    // them.
    std::set<std::string> out{fmt::format("inbound {} port {}", kSocksTag, kSocksPort),
                              fmt::format("inbound {} port {}", kVmessTag, kVmessPort)};
    // An instance can have a user under both tags. If it holds a SOCKS5 user and gets a CREATE
    // with a VMess user, the VMess user is added, the step for the outbound fails with "Outbound
    // already exists", and both users stay.
    for (const auto& [name, instance] : instances_) {
      for (const auto& [tag, user] : instance.held.users) {
        out.insert(fmt::format("user {} {} {}", tag, name, user_text(user)));
      }
      if (instance.held.outbound) {
        out.insert(fmt::format("outbound {} {}", name, upstream_text_of(*instance.held.outbound)));
      }
      if (instance.held.rule) out.insert(fmt::format("rule {} to {} for {}", name, name, name));
    }
    return out;
  }

  // Grouped by instance, so that the order of requests counts within an instance and not between
  // instances.
  std::map<std::string, std::vector<std::string>> calls() const {
    return per_instance(&Instance::calls);
  }
  std::map<std::string, std::vector<std::string>> errors() const {
    return per_instance(&Instance::errors);
  }
  // The total that wait_applied() waits for in the log, over all bursts so far.
  std::size_t error_count() const {
    std::size_t n = 0;
    for (const auto& [name, instance] : instances_) n += instance.errors.size();
    return n;
  }
  std::size_t updates_of(const std::string& name) const {
    const auto it = instances_.find(name);
    return it == instances_.end() ? 0 : it->second.updates;
  }
  const std::map<std::string, std::size_t>& calls_by_method() const { return calls_by_method_; }
  std::size_t refusals() const { return refusals_; }

 private:
  // The three parts come and go one by one, so a failed update can leave any of them without the
  // others: a rule without an outbound, or an outbound without a user.
  struct Held {
    std::map<std::string, UserSpec> users;  // by inbound tag
    std::optional<UpstreamSpec> outbound;
    bool rule = false;
  };
  // The length of `calls` is also the number the next refusal decision is made from, so each
  // request must be recorded here exactly once.
  struct Instance {
    Held held;
    std::vector<std::string> calls;   // the requests naming the instance, as call texts
    std::vector<std::string> errors;  // its ERROR lines
    std::size_t updates = 0;
  };

  // One update of one instance. Each member returns at the first failed step.
  struct Step {
    // References into apply()'s locals and the model's map; a Step must not outlive the call that
    // made it.
    AgentModel& model;
    Instance& instance;
    const std::string& name;

    // Sends one request; false when the stand-in refuses it.
    bool send(std::string_view method, std::string call) {
      const bool refused = testing::refused_at_random(model.refusal_, name, instance.calls.size());
      instance.calls.push_back(std::move(call));
      ++model.calls_by_method_[std::string(method)];
      model.refusals_ += refused;
      return !refused;
    }
    void fail(std::string line) { instance.errors.push_back(std::move(line)); }

    // Goes user, outbound, rule. If AddOutbound is refused, the user is already held, so another
    // CREATE with the same protocol stops at "User already exists" without sending a request.
    void create(const InstanceSpec& spec) {
      const std::string tag(inbound_tag_of(spec.user));
      auto& held = instance.held;
      // The message template arrives as an argument, not as a constant, hence fmt::runtime. Each
      // template has one placeholder, for the name.
      const auto failed = [&](std::string_view what, std::string_view why) {
        fail(fmt::format(fmt::runtime(what), name) + ": " + std::string(why));
      };
      if (held.users.contains(tag))
        return failed("Failed to add inbound user {}", "User already exists");
      if (!send(method::alter_inbound, fmt::format("AlterInbound {} add {}", tag, name))) {
        return failed("Failed to add inbound user {}", refusal_text());
      }
      held.users[tag] = spec.user;
      if (held.outbound) {
        return failed("Failed to create outbound {} entity", "Outbound already exists");
      }
      if (!send(method::add_outbound, "AddOutbound " + name)) {
        return failed("Failed to create outbound {} entity", refusal_text());
      }
      held.outbound = spec.upstream;
      // Reached when an earlier DELETE removed user and outbound but its RemoveRule was refused:
      // the next CREATE adds both again and then meets the old rule.
      if (held.rule) return failed("Failed to create router {} entity", "Router already exists");
      if (!send(method::add_rule, "AddRule " + name)) {
        return failed("Failed to create router {} entity", refusal_text());
      }
      held.rule = true;
    }

    // Looks for the user under the tag of the new protocol. An instance that holds just a SOCKS5
    // user and gets an UPDATE to VMess fails here with no request sent, and its upstream stays the
    // old one too. The rule takes no part in an update.
    void update(const InstanceSpec& spec) {
      const std::string tag(inbound_tag_of(spec.user));
      auto& held = instance.held;
      const auto user = held.users.find(tag);
      const std::string inbound_failure = "Failed to update inbound user " + name + ": ";
      if (user == held.users.end()) return fail(inbound_failure + "User dose not exist");
      // An unchanged user sends nothing and goes straight on to the outbound.
      if (user->second != spec.user) {
        if (!send(method::alter_inbound, fmt::format("AlterInbound {} remove {}", tag, name))) {
          return fail(inbound_failure + fmt::format("Failed to remove inbound {} user {}: {}", tag,
                                                    name, refusal_text()));
        }
        // The record goes as soon as the removal went through. If the add that follows is refused,
        // the user is gone for good, and the next UPDATE with this protocol fails with "User dose
        // not exist".
        held.users.erase(user);
        if (!send(method::alter_inbound, fmt::format("AlterInbound {} add {}", tag, name))) {
          return fail(inbound_failure + refusal_text());
        }
        held.users[tag] = spec.user;
      }
      const std::string outbound_failure = "Failed to update outbound " + name + " entity: ";
      if (!held.outbound) return fail(outbound_failure + "Outbound dose not exist");
      // Reached with a matching user, so an update that changes nothing sends nothing and leaves
      // no ERROR line.
      if (*held.outbound == spec.upstream) return;
      if (!send(method::remove_outbound, "RemoveOutbound " + name)) {
        return fail(outbound_failure +
                    fmt::format("Failed to delete outbound {}: {}", name, refusal_text()));
      }
      // Cleared between the two requests: after a refused AddOutbound the instance has a user and
      // possibly a rule but no outbound, and later updates fail at the check above.
      held.outbound.reset();
      if (!send(method::add_outbound, "AddOutbound " + name)) {
        return fail(outbound_failure + refusal_text());
      }
      held.outbound = spec.upstream;
    }

    // Goes user, outbound, rule, and stops at the first failure, leaving the later parts in place.
    // The wordings, "dose not exists" for user and router and "does not exist" for the outbound,
    // are compared letter by letter with the log and must stay as the agent writes them.
    void remove(const InstanceSpec& spec) {
      const std::string tag(inbound_tag_of(spec.user));
      auto& held = instance.held;
      const std::string inbound_failure = "Failed to remove inbound user " + name + ": ";
      if (!held.users.contains(tag)) return fail(inbound_failure + "User dose not exists");
      if (!send(method::alter_inbound, fmt::format("AlterInbound {} remove {}", tag, name))) {
        return fail(inbound_failure + fmt::format("Failed to remove inbound {} user {}: {}", tag,
                                                  name, refusal_text()));
      }
      held.users.erase(tag);
      const std::string outbound_failure = "Failed to delete outbound " + name + " entity: ";
      if (!held.outbound) return fail(outbound_failure + "Outbound does not exist");
      if (!send(method::remove_outbound, "RemoveOutbound " + name)) {
        return fail(outbound_failure +
                    fmt::format("Failed to delete outbound {}: {}", name, refusal_text()));
      }
      held.outbound.reset();
      const std::string router_failure = "Failed to delete router " + name + " entity: ";
      if (!held.rule) return fail(router_failure + "Router dose not exists");
      if (!send(method::remove_rule, "RemoveRule " + name)) {
        return fail(router_failure +
                    fmt::format("Failed to delete rule {}: {}", name, refusal_text()));
      }
      held.rule = false;
    }
  };

  std::map<std::string, std::vector<std::string>> per_instance(
      std::vector<std::string> Instance::* member) const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [name, instance] : instances_) {
      if (!(instance.*member).empty()) out[name] = instance.*member;
    }
    return out;
  }

  const testing::RandomRefusal refusal_;
  std::map<std::string, Instance> instances_;
  std::map<std::string, std::size_t> calls_by_method_;
  std::size_t refusals_ = 0;
};

// --- what the stand-in and the agent show ---

std::string held_user_text(const ::xray::common::protocol::User& user) {
  // Tries the two account types the agent is expected to use. Any other falls through to "account
  // <type>", a text the model does not produce, so it shows up as a difference.
  if (auto socks = testing::unwrap_typed<::xray::proxy::socks::Account>(user.account())) {
    return fmt::format("socks {}:{}", socks->username(), socks->password());
  }
  if (auto vmess = testing::unwrap_typed<::xray::proxy::vmess::Account>(user.account())) {
    return "vmess " + vmess->id();
  }
  return "account " + user.account().type();
}

std::set<std::string> held_objects(const testing::FakeXray& xray) {
  std::set<std::string> out;
  for (const auto& tag : xray.inbound_tags()) {
    const auto port = inbound_port(xray, tag);
    out.insert(fmt::format("inbound {} port {}", tag, port ? std::to_string(*port) : "?"));
    for (const auto& email : xray.inbound_users(tag)) {
      const auto user = xray.inbound_user(tag, email);
      out.insert(fmt::format("user {} {} {}", tag, email, user ? held_user_text(*user) : "?"));
    }
  }
  for (const auto& tag : xray.outbound_tags()) {
    out.insert(fmt::format("outbound {} {}", tag, upstream_text(xray, tag).value_or("?")));
  }
  for (const auto& tag : xray.rule_tags()) {
    const auto rule = xray.rule(tag);
    // All user names of the rule are joined, so a rule with a second user or none also differs
    // from the expected one.
    out.insert(fmt::format("rule {} to {} for {}", tag, rule ? rule->tag() : "?",
                           rule ? fmt::format("{}", fmt::join(rule->user_email(), ",")) : "?"));
  }
  return out;
}

// The instance name a call text or a log message ends with or holds; empty if none.
std::string instance_in(std::string_view text) {
  // Has to be the domain name_of() appends; otherwise no name is found and everything is grouped
  // under the empty string.
  const std::string domain = "@korvane.internal";
  const auto at = text.find(domain);
  if (at == std::string_view::npos) return {};
  const auto start = text.rfind(' ', at);
  const auto begin = start == std::string_view::npos ? 0 : start + 1;
  return std::string(text.substr(begin, at + domain.size() - begin));
}

// set_difference needs sorted input, which std::set gives. Each side prints at most 20 entries,
// though the counts are complete.
std::string differences(const std::set<std::string>& expected, const std::set<std::string>& got) {
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::ranges::set_difference(expected, got, std::back_inserter(missing));
  std::ranges::set_difference(got, expected, std::back_inserter(extra));
  const auto some = [](const std::vector<std::string>& items) {
    const std::size_t shown = std::min<std::size_t>(items.size(), 20);
    return fmt::format("{}{}", fmt::join(items.begin(), items.begin() + shown, "\n    "),
                       items.size() > shown ? "\n    ..." : "");
  };
  return fmt::format("{} missing:\n    {}\n  {} not expected:\n    {}", missing.size(),
                     some(missing), extra.size(), some(extra));
}

using Traffic = std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>>;

// Adds traffic to random instances' counters in the stand-in every few milliseconds, from a
// thread of its own, and keeps the sum of what it added.
class TrafficTicker {
 public:
  // Traffic starts within the constructor.
  TrafficTicker(testing::FakeXray& xray, std::uint64_t seed)
      : xray_(xray), random_(seed), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~TrafficTicker() { stop(); }

  // May be called twice, by the test and then by the destructor: after the first join the thread
  // is no longer joinable.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // A copy taken under the lock. The sums are final only once stop() has returned.
  Traffic counted() const {
    std::lock_guard lock(mutex_);
    return counted_;
  }

 private:
  void run(std::stop_token stop) {
    // Guards no data; the wait needs a lock. With the predicate false throughout, the wait lasts
    // the full 10 ms unless a stop request ends it at once.
    std::mutex sleep_mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      tick();
      std::unique_lock lock(sleep_mutex);
      wake.wait_for(lock, stop, std::chrono::milliseconds(10), [] { return false; });
    }
  }

  // Draws from all instances, whether or not the agent holds them at the moment, and their traffic
  // has to be reported all the same. The counters grow before the sum does, so a report can be
  // ahead of counted() for a moment while the ticker runs.
  void tick() {
    for (int i = 0; i < 4; ++i) {
      const auto index = std::uniform_int_distribution<std::size_t>(0, kInstances - 1)(random_);
      const auto up = std::uniform_int_distribution<std::int64_t>(1, 50'000)(random_);
      const auto down = std::uniform_int_distribution<std::int64_t>(1, 200'000)(random_);
      xray_.add_counter(counter_name(name_at(index), "uplink"), up);
      xray_.add_counter(counter_name(name_at(index), "downlink"), down);
      std::lock_guard lock(mutex_);
      auto& sums = counted_[instance_id_at(index)];
      sums.first += up;
      sums.second += down;
    }
  }

  testing::FakeXray& xray_;
  std::mt19937_64 random_;
  mutable std::mutex mutex_;
  Traffic counted_;
  std::jthread thread_;  // last: it runs on the members above
};

// Sums per instance what the control plane took. A refused report adds nothing, so its bytes must
// arrive in a later one; bytes lost make the sum too small, bytes sent twice too large.
Traffic accepted_traffic(const testing::FakeControl& control) {
  Traffic out;
  for (const auto& report : control.traffic_reports()) {
    if (!report.accepted) continue;
    auto& sums = out[report.proxy_instance_id];
    sums.first += report.uplink;
    sums.second += report.downlink;
  }
  return out;
}

// Reads the VmRSS line of Linux's /proc status, given in KiB; the 6 skips "VmRSS:" and strtol the
// blanks after it. Gives -1 if there is no such line.
long resident_kib(pid_t pid) {
  const std::string status = read_file(fmt::format("/proc/{}/status", pid));
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

class Soak : public NodeTest, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  // seed_ is declared ahead of source_ and model_, so it is set before they are built from it.
  // Every initial spec goes to both the model and the configuration the agent will fetch, and this
  // must be done before the agent starts.
  Soak() : seed_(soak_seed()), source_(seed_), model_(refusal_for(seed_)) {
    config_.spawn_limit = GetParam();
    std::vector<inbound::ProxyInstanceConfiguration> initial;
    for (std::size_t index = 0; index < kInitialInstances; ++index) {
      const auto spec = source_.initial_instance(index * (kInstances / kInitialInstances));
      model_.set_up(spec);
      initial.push_back(configuration_of(spec));
    }
    control_->set_initial_configuration(
        initial_configuration({kSocksPort}, {kVmessPort}, std::move(initial)));
  }

  // The whole log and every call would bury the failure: the seed and the tails only.
  void TearDown() override {
    if (!HasFailure()) return;
    std::cout << fmt::format("---- seed {:#x} (KORVANE_SOAK_SEED runs it again)\n", seed_);
    const auto records = log();
    std::cout << "---- the last records of logs/agent.log\n";
    for (std::size_t i = records.size() > 60 ? records.size() - 60 : 0; i < records.size(); ++i) {
      std::cout << records[i].level << " " << records[i].message << "\n";
    }
    std::cout << "---- agent stderr (start)\n"
              << (agent_ ? agent_->stderr_text().substr(0, 4000) : std::string()) << "\n";
  }

  // Model and control plane get the same updates in the same order. An ASSERT leaves just this
  // function, so the caller has to check for a fatal failure.
  void push_burst(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto update = source_.next();
      model_.apply(update);
      ASSERT_TRUE(control_->push_update(update_of(update.type, configuration_of(update.spec))));
    }
  }

  // Waits until the stand-in has every request and the log every ERROR line the model expects,
  // or until the agent has gone quiet: neither a request nor a log line for a while.
  bool wait_applied() {
    // The counts are totals, so the start-up's requests are added to the model's. With "at least",
    // surplus requests end the wait too, and expect_as_modelled() then names them.
    const auto applied = [&] {
      for (const auto& [name, count] : model_.calls_by_method()) {
        if (xray_->call_count(name) < calls_before_[name] + count) return false;
      }
      // Requests alone do not show that a burst is applied: an update can fail at its first check,
      // with "User already exists" for instance, and leave nothing but its ERROR line.
      return messages("ERROR").size() >= model_.error_count();
    };
    // The size of the log and the number of requests stand for progress. Statistics queries are
    // left out because they come from the traffic reporting, not from updates, and would hide that
    // the updates have stopped.
    const auto activity = [&] {
      std::size_t calls = 0;
      for (const auto name : method::all) {
        if (name != method::query_stats) calls += xray_->call_count(name);
      }
      return std::pair{std::filesystem::file_size(log_path()), calls};
    };
    const auto deadline = std::chrono::steady_clock::now() + kBurstBound;
    auto last = activity();
    auto quiet_since = std::chrono::steady_clock::now();
    while (!applied()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Any change restarts the quiet time, so a slow agent that still moves has until the
      // deadline.
      if (const auto seen = activity(); seen != last) {
        last = seen;
        quiet_since = now;
      } else if (now - quiet_since >= kQuietBound) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Compares everything since the start-up, not just the last burst, so it must follow
  // wait_applied(); before that the agent may still be in the middle of an update.
  void expect_as_modelled() {
    const auto expected = model_.objects();
    const auto held = held_objects(*xray_);
    EXPECT_TRUE(held == expected) << differences(expected, held);

    std::map<std::string, std::vector<std::string>> calls;
    const auto recorded = xray_->calls();
    for (std::size_t i = mark_; i < recorded.size(); ++i) {
      if (recorded[i].method == method::query_stats) continue;
      auto text = testing::describe_xray_call(recorded[i]);
      calls[instance_in(text)].push_back(std::move(text));
    }
    expect_same_per_instance("requests", model_.calls(), calls);

    std::map<std::string, std::vector<std::string>> errors;
    for (const auto& record : log()) {
      // Read from the start of the log: an ERROR during start-up has no counterpart in the model
      // and fails the test. A line naming no instance lands under the empty name and fails it too.
      if (record.level != "ERROR") continue;
      EXPECT_EQ(record.target, "korvane_agent") << record.message;
      errors[instance_in(record.message)].push_back(record.message);
    }
    expect_same_per_instance("ERROR lines", model_.errors(), errors);

    // Each refusal of an update's request ended its update with exactly one ERROR line.
    auto refused = xray_->refused_at_random_counts();
    // Refused statistics queries belong to no update; expect_traffic_reported() accounts for them.
    refused.erase(std::string(method::query_stats));
    std::size_t refusals = 0;
    for (const auto& [name, count] : refused) refusals += count;
    EXPECT_EQ(refusals, model_.refusals());
    std::size_t refusal_lines = 0;
    for (const auto& [name, lines] : errors) {
      // A refused request's line ends with the status text, while the lines of failed checks, such
      // as "Router already exists", do not and are left out of the count.
      refusal_lines += std::ranges::count_if(
          lines, [](const std::string& line) { return line.ends_with(refusal_text()); });
    }
    EXPECT_EQ(refusal_lines, refusals);
  }

  void expect_same_per_instance(std::string_view what,
                                const std::map<std::string, std::vector<std::string>>& expected,
                                const std::map<std::string, std::vector<std::string>>& got) {
    std::size_t reported = 0;
    std::set<std::string> names;
    // The union of both sides, so an instance that appears on one side alone is compared with an
    // empty list.
    for (const auto& [name, items] : expected) names.insert(name);
    for (const auto& [name, items] : got) names.insert(name);
    for (const auto& name : names) {
      const auto want = expected.contains(name) ? expected.at(name) : std::vector<std::string>{};
      const auto have = got.contains(name) ? got.at(name) : std::vector<std::string>{};
      // Equal lists go by without being counted. From the sixth difference on, they are counted
      // but not printed, and the check after the loop reports that there were more.
      if (want == have || ++reported > 5) continue;
      ADD_FAILURE() << what << " of \"" << name << "\"\n  expected:\n    "
                    << fmt::format("{}", fmt::join(want, "\n    ")) << "\n  got:\n    "
                    << fmt::format("{}", fmt::join(have, "\n    "));
    }
    EXPECT_LE(reported, 5u) << "and more instances whose " << what << " differ";
  }

  // The ticker must have been stopped, or the sums would move on from the copy taken here. Reports
  // are still being refused while this waits, so the agent has to get the refused traffic through
  // by later reports.
  void expect_traffic_reported(const TrafficTicker& ticker) {
    const auto counted = ticker.counted();
    EXPECT_TRUE(wait_until([&] { return accepted_traffic(*control_) == counted; }, kTrafficBound))
        << [&] {
             const auto accepted = accepted_traffic(*control_);
             std::size_t differ = 0;
             for (const auto& [id, sums] : counted) {
               differ += !accepted.contains(id) || accepted.at(id) != sums;
             }
             return fmt::format("{} of {} instances differ; {} reports", differ, counted.size(),
                                control_->traffic_reports().size());
           }();
    std::size_t refused_reports = 0;
    for (const auto& report : control_->traffic_reports()) {
      // Refused reports must be signed correctly as well.
      EXPECT_TRUE(report.signature.ok()) << report.proxy_instance_id;
      refused_reports += !report.accepted;
    }

    // Standard error has one line for each refused query, and one for each cycle with refused
    // reports that says how many.
    std::size_t failed_queries = 0;
    std::size_t failed_reports = 0;
    std::istringstream err(agent_->stderr_text());
    for (std::string line; std::getline(err, line);) {
      failed_queries += line.starts_with("korvane-agent: querying the traffic counters failed: ");
      std::size_t failed = 0;
      char rest[32] = {};
      // "%*u" is read but not stored, so a matching line yields two conversions: "korvane-agent: 3
      // of 40 traffic reports failed, ..." gives 3 and "failed,". The width 31 leaves room for the
      // terminator in `rest`.
      if (std::sscanf(line.c_str(), "korvane-agent: %zu of %*u traffic reports %31s", &failed,
                      rest) == 2 &&
          std::string_view(rest) == "failed,") {
        failed_reports += failed;
      }
    }
    const auto refused = xray_->refused_at_random_counts();
    const auto queries = refused.find(std::string(method::query_stats));
    // A method without an entry had no refusals.
    EXPECT_EQ(failed_queries, queries == refused.end() ? 0 : queries->second);
    EXPECT_EQ(failed_reports, refused_reports);
  }

  void expect_nothing_secret() {
    // The marks cover all generated secrets, also those of instances long removed, without keeping
    // a list of them.
    for (const auto& text : {read_file(log_path()), agent_->stderr_text(), agent_->stdout_text()}) {
      EXPECT_EQ(text.find(kPasswordMark), std::string::npos);
      EXPECT_EQ(text.find(kVmessIdMark), std::string::npos);
    }
    expect_no_secrets();
  }

  const std::uint64_t seed_;
  UpdateSource source_;
  AgentModel model_;
  std::size_t mark_ = 0;
  std::map<std::string, std::size_t> calls_before_;
};

TEST_P(Soak, RandomUpdatesAgreeWithTheModel) {
  std::cout << fmt::format("soak seed {:#x}, spawn limit {}\n", seed_, GetParam());
  RecordProperty("seed", std::to_string(seed_));
  ASSERT_TRUE(start_and_wait_running());
  // Both baselines are taken once the agent runs and before the first update, so the start-up's
  // requests stay out of the comparison.
  for (const auto name : method::all) calls_before_[std::string(name)] = xray_->calls(name).size();
  mark_ = xray_call_count();
  // Not earlier: the model assumes that the initial instances were set up without a refusal.
  xray_->refuse_at_random(refusal_for(seed_));
  control_->refuse_traffic_reports_at_random(report_refusal_for(seed_));
  TrafficTicker ticker(*xray_, seed_ + 1);

  std::vector<long> resident;
  for (std::size_t burst = 0; burst < kBursts; ++burst) {
    SCOPED_TRACE(fmt::format("burst {} of {}", burst + 1, kBursts));
    ASSERT_NO_FATAL_FAILURE(push_burst(kUpdates / kBursts));
    EXPECT_TRUE(wait_applied()) << "the burst was not applied in time";
    expect_as_modelled();
    // Ends at the first burst that differs. Later outcomes depend on the records, so further
    // differences would mostly follow from this one.
    ASSERT_FALSE(HasFailure());
    resident.push_back(resident_kib(agent_->pid()));
  }
  // Fixes the sum before it is compared with what was reported.
  ticker.stop();
  expect_traffic_reported(ticker);
  xray_->stop_refusing_at_random();
  control_->accept_traffic_reports();

  std::cout << fmt::format(
      "{} updates, {} requests refused, {} ERROR lines, {} traffic reports ({} refused), "
      "resident KiB after each burst: {}\n",
      kUpdates, model_.refusals(), model_.error_count(), control_->traffic_reports().size(),
      std::ranges::count(control_->traffic_reports(), false, &testing::TrafficReport::accepted),
      fmt::join(resident, " "));
  if (kRssTellsLeaks) {
    // With 20 bursts this is (40 + 2) / 3 - 1 = 13, the reading after the 14th burst. Growth up to
    // there is not judged; from there to the last reading it must stay below the limit.
    const long at_two_thirds = resident[(2 * kBursts + 2) / 3 - 1];
    EXPECT_LT(resident.back() - at_two_thirds, kRssGrowthLimitKib)
        << fmt::format("resident KiB after each burst: {}", fmt::join(resident, " "));
  }
  // Every update was read and taken up, the initial instances once more at the start.
  std::map<std::string, std::size_t> received;
  // Counts updates that failed too, because the model counts an update whatever becomes of it.
  for (const auto& message : messages("INFO")) {
    if (message.starts_with("Proxy instance configuration received: "))
      ++received[instance_in(message)];
  }
  for (std::size_t index = 0; index < kInstances; ++index) {
    const std::string name = name_at(index);
    EXPECT_EQ(received[name],
              model_.updates_of(name) + (index % (kInstances / kInitialInstances) == 0))
        << name;
  }

  // Taken before the stream ends, so an ERROR line from the final removal shows as an increase.
  const std::size_t errors_before_end = messages("ERROR").size();
  ASSERT_TRUE(control_->end_updates());
  const auto status = agent_->wait();
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  EXPECT_EQ(held_objects(*xray_), std::set<std::string>{});
  EXPECT_EQ(messages("ERROR").size(), errors_before_end);
  expect_well_formed_log();
  expect_nothing_secret();
}

// The same model has to hold for a spawn limit of 1 and of 16. The limit becomes part of the
// test's name, as in "spawn_limit_16".
INSTANTIATE_TEST_SUITE_P(Agent, Soak, ::testing::Values(1u, 16u), [](const auto& info) {
  return fmt::format("spawn_limit_{}", info.param);
});

}  // namespace
}  // namespace korvane::e2e
