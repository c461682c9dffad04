// The agent's record of the outbounds it created in Xray-core, one per proxy instance (its tag is
// the instance name), and the only way the agent creates, replaces and deletes them. Every
// operation tests the record first, then asks Xray-core, and changes the record only after
// Xray-core accepted. The destructor removes every outbound still recorded from Xray-core.
//
// Not thread-safe: the caller holds the repository's mutex (see handle.h) for a whole operation.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <unordered_map>

#include "repository/records.h"
#include "runtime/error.h"
#include "xray/common/serial.pb.h"
#include "xray/service_clients.h"

namespace korvane::repository {

struct InternalOutbound {
  std::string tag;
  OutboundProtocol protocol;  // what the outbound was created for, compared by a replacement
};

class OutboundRepository {
 public:
  explicit OutboundRepository(xray::HandlerServiceClient client);
  // Removes every recorded outbound from Xray-core (one RemoveOutbound each), logging each
  // refusal; returns when every request has ended. Never throws.
  ~OutboundRepository();
  OutboundRepository(const OutboundRepository&) = delete;
  OutboundRepository& operator=(const OutboundRepository&) = delete;

  asio::awaitable<runtime::Result<void>> create_outbound(std::string tag,
                                                         OutboundProtocol protocol);
  asio::awaitable<runtime::Result<void>> delete_outbound(std::string tag);
  // Replaces the upstream under the same tag: nothing is sent when the protocols are equal, else
  // the outbound is deleted and created anew, under the caller's one hold of the mutex.
  asio::awaitable<runtime::Result<void>> update_outbound(std::string tag,
                                                         OutboundProtocol protocol);

  // The upstream's endpoint carries its one user (with the account) only when both user name and
  // password are present: Xray-core refuses an endpoint user without an account.
  static ::xray::common::serial::TypedMessage create_proxy_settings(
      const OutboundProtocol& protocol);

  const std::unordered_map<std::string, InternalOutbound>& outbounds() const { return outbounds_; }

 private:
  // Declared first so that it goes last: the client is released after the cleanup.
  std::unordered_map<std::string, InternalOutbound> outbounds_;
  xray::HandlerServiceClient client_;
};

}  // namespace korvane::repository
