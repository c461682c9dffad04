#include "support/xray_call_text.h"

#include "support/fake_xray.h"

namespace korvane::testing {

namespace {

namespace command = xray::app::proxyman::command;
namespace router = xray::app::router;
namespace stats = xray::app::stats::command;

template <class M>
std::optional<M> parse(const RecordedCall& call) {
  return decode_request<M>(call);
}

std::optional<std::string> subject(std::string_view method, const RecordedCall& call) {
  namespace m = xray_method;
  if (method == m::add_inbound) {
    if (auto r = parse<command::AddInboundRequest>(call)) return r->inbound().tag();
  } else if (method == m::remove_inbound) {
    if (auto r = parse<command::RemoveInboundRequest>(call)) return r->tag();
  } else if (method == m::alter_inbound) {
    if (auto r = parse<command::AlterInboundRequest>(call)) {
      if (auto add = unwrap_typed<command::AddUserOperation>(r->operation())) {
        return r->tag() + " add " + add->user().email();
      }
      if (auto remove = unwrap_typed<command::RemoveUserOperation>(r->operation())) {
        return r->tag() + " remove " + remove->email();
      }
      return r->tag() + " " + r->operation().type();
    }
  } else if (method == m::add_outbound) {
    if (auto r = parse<command::AddOutboundRequest>(call)) return r->outbound().tag();
  } else if (method == m::remove_outbound) {
    if (auto r = parse<command::RemoveOutboundRequest>(call)) return r->tag();
  } else if (method == m::add_rule) {
    if (auto r = parse<router::command::AddRuleRequest>(call)) {
      auto config = unwrap_typed<router::Config>(r->config());
      if (!config) return std::nullopt;
      std::string tags;
      for (const auto& rule : config->rule()) {
        if (!tags.empty()) tags += ',';
        tags += rule.rule_tag();
      }
      return tags;
    }
  } else if (method == m::remove_rule) {
    if (auto r = parse<router::command::RemoveRuleRequest>(call)) return r->rule_tag();
  } else if (method == m::query_stats) {
    if (auto r = parse<stats::QueryStatsRequest>(call)) {
      return r->pattern() + (r->reset() ? " reset" : "");
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view short_method(std::string_view method) {
  const auto slash = method.rfind('/');
  return slash == std::string_view::npos ? method : method.substr(slash + 1);
}

std::string describe_xray_call(const RecordedCall& call) {
  std::string text(short_method(call.method));
  if (auto what = subject(call.method, call)) return text + " " + *what;
  return text + " (undecodable)";
}

std::vector<std::string> describe_xray_calls(const std::vector<RecordedCall>& calls,
                                             bool with_queries) {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    if (!with_queries && call.method == xray_method::query_stats) continue;
    out.push_back(describe_xray_call(call));
  }
  return out;
}

}  // namespace korvane::testing
