#include "repository/outbound.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "repository/cleanup.h"
#include "runtime/log.h"
#include "xray/app/proxyman/command.pb.h"
#include "xray/common.h"
#include "xray/common/protocol.pb.h"
#include "xray/core/config.pb.h"
#include "xray/proxy/freedom.pb.h"
#include "xray/proxy/http.pb.h"
#include "xray/proxy/socks.pb.h"

namespace korvane::repository {
namespace {

namespace handler = ::xray::app::proxyman::command;
using runtime::Result;
using runtime::StatusCode;
using ::xray::common::protocol::ServerEndpoint;
using ::xray::common::serial::TypedMessage;

// `Account` is the socks or the http account; both hold a user name and a password.
template <class Account>
ServerEndpoint create_endpoint(const std::string& address, std::uint32_t port,
                               const std::optional<std::string>& username,
                               const std::optional<std::string>& password,
                               std::string_view account_type) {
  ServerEndpoint endpoint;
  *endpoint.mutable_address() = xray::parse_address(address);
  endpoint.set_port(port);
  if (username && password) {
    Account account;
    account.set_username(*username);
    account.set_password(*password);
    auto& user = *endpoint.add_user();
    user.set_level(0);
    user.set_email(*username);
    *user.mutable_account() = xray::to_typed_message(account, account_type);
  }
  return endpoint;
}

TypedMessage create_settings(const outbound::Socks& socks) {
  ::xray::proxy::socks::ClientConfig config;
  *config.add_server() = create_endpoint<::xray::proxy::socks::Account>(
      socks.address, socks.port, socks.username, socks.password, xray::socks_account_type);
  return xray::to_typed_message(config, xray::socks_client_config_type);
}

TypedMessage create_settings(const outbound::Http& http) {
  ::xray::proxy::http::ClientConfig config;
  *config.add_server() = create_endpoint<::xray::proxy::http::Account>(
      http.address, http.port, http.username, http.password, xray::http_account_type);
  return xray::to_typed_message(config, xray::http_client_config_type);
}

TypedMessage create_settings(const outbound::Direct&) {
  return xray::to_typed_message(::xray::proxy::freedom::Config(), xray::freedom_config_type);
}

}  // namespace

OutboundRepository::OutboundRepository(xray::HandlerServiceClient client)
    : client_(std::move(client)) {}

OutboundRepository::~OutboundRepository() {
  detail::remove_on_drop(
      "outbound", client_, outbounds_,
      [](xray::HandlerServiceClient& client,
         std::string key) -> asio::awaitable<runtime::Result<handler::RemoveOutboundResponse>> {
        handler::RemoveOutboundRequest request;
        request.set_tag(std::move(key));
        co_return co_await client.remove_outbound(request);
      },
      runtime::log::outbound_target, "Failed to remove outbound during cleanup");
}

TypedMessage OutboundRepository::create_proxy_settings(const OutboundProtocol& protocol) {
  return std::visit([](const auto& upstream) { return create_settings(upstream); }, protocol);
}

asio::awaitable<Result<void>> OutboundRepository::create_outbound(std::string tag,
                                                                  OutboundProtocol protocol) {
  if (outbounds_.contains(tag)) {
    co_return runtime::failure(StatusCode::already_exists, "Outbound already exists");
  }

  handler::AddOutboundRequest request;
  auto& outbound = *request.mutable_outbound();
  outbound.set_tag(tag);
  *outbound.mutable_proxy_settings() = create_proxy_settings(protocol);
  auto added = co_await client_.add_outbound(request);
  if (!added) co_return std::unexpected(runtime::handed_on(added.error()));

  std::string key = tag;
  outbounds_.emplace(std::move(key),
                     InternalOutbound{.tag = std::move(tag), .protocol = std::move(protocol)});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OutboundRepository::delete_outbound(std::string tag) {
  if (!outbounds_.contains(tag)) {
    co_return runtime::failure(StatusCode::not_found, "Outbound does not exist");
  }

  handler::RemoveOutboundRequest request;
  request.set_tag(tag);
  auto removed = co_await client_.remove_outbound(request);
  if (!removed) {
    co_return std::unexpected(runtime::with_context(
        fmt::format("Failed to delete outbound {}", tag), runtime::handed_on(removed.error())));
  }

  outbounds_.erase(tag);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OutboundRepository::update_outbound(std::string tag,
                                                                  OutboundProtocol protocol) {
  const auto stored = outbounds_.find(tag);
  if (stored == outbounds_.end()) {
    co_return runtime::failure(StatusCode::not_found, "Outbound dose not exist");
  }
  if (stored->second.protocol == protocol) co_return Result<void>{};

  if (auto deleted = co_await delete_outbound(tag); !deleted) co_return deleted;
  co_return co_await create_outbound(std::move(tag), std::move(protocol));
}

}  // namespace korvane::repository
