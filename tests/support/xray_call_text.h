// A one-line text of each recorded Xray-core call: the method's short name and the objects the
// request names, for tests that compare call sequences and for the stand-in's report.
//
//   AddInbound korvn_agent_inbound_socks5
//   AlterInbound korvn_agent_inbound_vmess add 12_102@korvane.internal
//   AlterInbound korvn_agent_inbound_vmess remove 12_102@korvane.internal
//   AddOutbound 12_102@korvane.internal
//   AddRule 12_102@korvane.internal
//   RemoveRule 12_102@korvane.internal
//   QueryStats >>>traffic>>> reset
//
// A request that does not decode reads "<Method> (undecodable)".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.h"

namespace korvane::testing {

// "/xray.app.router.command.RoutingService/AddRule" -> "AddRule".
std::string_view short_method(std::string_view method);

std::string describe_xray_call(const RecordedCall& call);

// describe_xray_call of each call, leaving out the statistics queries when asked to.
std::vector<std::string> describe_xray_calls(const std::vector<RecordedCall>& calls,
                                             bool with_queries = true);

}  // namespace korvane::testing
