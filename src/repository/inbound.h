// The agent's record of the inbounds it created in Xray-core and of the users it added to them,
// and the only way the agent changes them. Every operation tests the record first, then asks
// Xray-core, and changes the record only after Xray-core accepted. Inbounds are never removed by an
// operation: the destructor removes every recorded inbound from Xray-core.
//
// Not thread-safe: the caller holds the repository's mutex (see handle.h) for a whole operation.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "repository/records.h"
#include "runtime/error.h"
#include "xray/common/serial.pb.h"
#include "xray/service_clients.h"

namespace korvane::repository {

enum class InboundProtocol { Vmess = 0, Socks = 1 };

struct InternalInbound {
  std::string tag;
  std::unordered_map<std::string, InboundUser> users;  // by e-mail
  std::uint32_t port = 0;
  InboundProtocol protocol = InboundProtocol::Vmess;
  bool udp_enabled = false;
};

class InboundRepository {
 public:
  explicit InboundRepository(xray::HandlerServiceClient client);
  // Removes every recorded inbound from Xray-core (one RemoveInbound each, its users go with it),
  // logging each refusal; returns when every request has ended. Never throws.
  ~InboundRepository();
  InboundRepository(const InboundRepository&) = delete;
  InboundRepository& operator=(const InboundRepository&) = delete;

  asio::awaitable<runtime::Result<void>> create_inbound(std::string tag, std::uint32_t port,
                                                        InboundProtocol protocol, bool udp_enabled);
  asio::awaitable<runtime::Result<void>> add_inbound_user(std::string tag, InboundUser user);
  asio::awaitable<runtime::Result<void>> remove_inbound_user(std::string tag, std::string email);
  // Replaces the stored user of the same e-mail: nothing is sent when both are equal, else the
  // stored one is removed and the new one added, under the caller's one hold of the mutex.
  asio::awaitable<runtime::Result<void>> update_inbound_user(std::string tag, InboundUser user);

  static ::xray::common::serial::TypedMessage create_proxy_settings(InboundProtocol protocol,
                                                                    bool udp_enabled);
  static ::xray::common::serial::TypedMessage create_receiver_settings(std::uint32_t port);

  const std::unordered_map<std::string, InternalInbound>& inbounds() const { return inbounds_; }

 private:
  // Declared first so that it goes last: the client is released after the cleanup, the emptied
  // map after the client.
  std::unordered_map<std::string, InternalInbound> inbounds_;
  xray::HandlerServiceClient client_;
};

}  // namespace korvane::repository
