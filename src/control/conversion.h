// Turns the control plane's description of one proxy instance into the agent's own records:
// the instance name, the inbound user and the upstream outbound.
#pragma once

#include <string>

#include "korvane/service/proxy/inbound/inbound.pb.h"
#include "repository/records.h"
#include "runtime/error.h"

namespace korvane::control {

struct ProxyInstance {
  std::string name;  // the instance name; also `user.email`
  repository::InboundUser user;
  repository::OutboundProtocol outbound;

  bool operator==(const ProxyInstance&) const = default;
};

// Takes the configuration over and moves its texts into the records, unchanged. Fails with
// status 3 when the inbound part is missing (checked first) or the outbound part is missing.
runtime::Result<ProxyInstance> try_into(
    korvane::service::proxy::inbound::ProxyInstanceConfiguration&& config);

}  // namespace korvane::control
