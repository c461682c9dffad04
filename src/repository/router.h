// The agent's record of the routing rules it added to Xray-core, one per proxy instance: each sends
// the traffic of one user (by e-mail) to one outbound (by tag). Rules are never changed in place.
// Every operation tests the record first, then asks Xray-core, and changes the record only after
// Xray-core accepted. The destructor removes every rule still recorded from Xray-core.
//
// Not thread-safe: the caller holds the repository's mutex (see handle.h) for a whole operation.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <unordered_map>

#include "runtime/error.h"
#include "xray/service_clients.h"

namespace korvane::repository {

struct InternalRouter {
  std::string rule_tag;
  std::string user_email;
  std::string outbound_tag;

  bool operator==(const InternalRouter&) const = default;
};

class RouterRepository {
 public:
  explicit RouterRepository(xray::RoutingServiceClient client);
  // Removes every recorded rule from Xray-core (one RemoveRule each), logging each refusal;
  // returns when every request has ended. Never throws.
  ~RouterRepository();
  RouterRepository(const RouterRepository&) = delete;
  RouterRepository& operator=(const RouterRepository&) = delete;

  asio::awaitable<runtime::Result<void>> set_outbound_for_user(std::string rule_tag,
                                                               std::string user_email,
                                                               std::string outbound_tag);
  asio::awaitable<runtime::Result<void>> delete_router(std::string rule_tag);

  const std::unordered_map<std::string, InternalRouter>& routers() const { return routers_; }

 private:
  // Declared first so that it goes last: the client is released after the cleanup.
  std::unordered_map<std::string, InternalRouter> routers_;
  xray::RoutingServiceClient client_;
};

}  // namespace korvane::repository
