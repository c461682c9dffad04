#include "repository/inbound.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "repository/cleanup.h"
#include "runtime/log.h"
#include "xray/app/proxyman/command.pb.h"
#include "xray/app/proxyman/config.pb.h"
#include "xray/common.h"
#include "xray/core/config.pb.h"
#include "xray/proxy/socks.pb.h"
#include "xray/proxy/vmess.pb.h"
#include "xray/proxy/vmess_inbound.pb.h"

namespace korvane::repository {
namespace {

namespace handler = ::xray::app::proxyman::command;
using runtime::Result;
using runtime::StatusCode;
using ::xray::common::serial::TypedMessage;

bool credential_fits(const InboundUserCredential& credential, InboundProtocol protocol) {
  return std::holds_alternative<credential::Socks>(credential) ? protocol == InboundProtocol::Socks
                                                               : protocol == InboundProtocol::Vmess;
}

TypedMessage create_account(const InboundUserCredential& credential) {
  if (const auto* vmess = std::get_if<credential::Vmess>(&credential)) {
    ::xray::proxy::vmess::Account account;
    account.set_id(vmess->id);
    return xray::to_typed_message(account, xray::vmess_account_type);
  }
  const auto& socks = std::get<credential::Socks>(credential);
  ::xray::proxy::socks::Account account;
  account.set_username(socks.username);
  account.set_password(socks.password);
  return xray::to_typed_message(account, xray::socks_account_type);
}

TypedMessage create_add_user_operation(const InboundUser& user) {
  handler::AddUserOperation operation;
  auto& added = *operation.mutable_user();
  added.set_level(user.level);
  added.set_email(user.email);
  *added.mutable_account() = create_account(user.credential);
  return xray::to_typed_message(operation, xray::add_user_operation_type);
}

TypedMessage create_remove_user_operation(const std::string& email) {
  handler::RemoveUserOperation operation;
  operation.set_email(email);
  return xray::to_typed_message(operation, xray::remove_user_operation_type);
}

// The records are moved in: each tag moves into its request, each record goes once its call ended.
}  // namespace

InboundRepository::InboundRepository(xray::HandlerServiceClient client)
    : client_(std::move(client)) {}

InboundRepository::~InboundRepository() {
  detail::remove_on_drop(
      "inbound", client_, inbounds_,
      [](xray::HandlerServiceClient& client,
         std::string key) -> asio::awaitable<runtime::Result<handler::RemoveInboundResponse>> {
        handler::RemoveInboundRequest request;
        request.set_tag(std::move(key));
        co_return co_await client.remove_inbound(request);
      },
      runtime::log::inbound_target, "Failed to remove inbound during cleanup");
}

TypedMessage InboundRepository::create_proxy_settings(InboundProtocol protocol, bool udp_enabled) {
  if (protocol == InboundProtocol::Socks) {
    ::xray::proxy::socks::ServerConfig config;
    config.set_auth_type(::xray::proxy::socks::PASSWORD);
    config.set_udp_enabled(udp_enabled);
    config.set_user_level(0);
    return xray::to_typed_message(config, xray::socks_server_config_type);
  }
  ::xray::proxy::vmess::inbound::Config config;
  config.mutable_default_()->set_level(0);
  return xray::to_typed_message(config, xray::vmess_inbound_config_type);
}

TypedMessage InboundRepository::create_receiver_settings(std::uint32_t port) {
  ::xray::app::proxyman::ReceiverConfig config;
  auto& range = *config.mutable_port_list()->add_range();
  range.set_from(port);
  range.set_to(port);
  *config.mutable_listen() = xray::parse_address("0.0.0.0");
  return xray::to_typed_message(config, xray::receiver_config_type);
}

asio::awaitable<Result<void>> InboundRepository::create_inbound(std::string tag, std::uint32_t port,
                                                                InboundProtocol protocol,
                                                                bool udp_enabled) {
  if (inbounds_.contains(tag))
    co_return runtime::failure(StatusCode::already_exists, "Inbound tag already exists");
  const bool port_taken = std::ranges::any_of(
      inbounds_, [port](const auto& entry) { return entry.second.port == port; });
  if (port_taken)
    co_return runtime::failure(StatusCode::already_exists, "Inbound port already exists");

  handler::AddInboundRequest request;
  auto& inbound = *request.mutable_inbound();
  inbound.set_tag(tag);
  *inbound.mutable_receiver_settings() = create_receiver_settings(port);
  *inbound.mutable_proxy_settings() = create_proxy_settings(protocol, udp_enabled);
  auto added = co_await client_.add_inbound(request);
  if (!added) co_return std::unexpected(runtime::handed_on(added.error()));

  std::string key = tag;
  inbounds_.emplace(std::move(key), InternalInbound{.tag = std::move(tag),
                                                    .users = {},
                                                    .port = port,
                                                    .protocol = protocol,
                                                    .udp_enabled = udp_enabled});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> InboundRepository::add_inbound_user(std::string tag,
                                                                  InboundUser user) {
  const auto found = inbounds_.find(tag);
  if (found == inbounds_.end())
    co_return runtime::failure(StatusCode::not_found, "Inbound not found");
  InternalInbound& inbound = found->second;
  if (!credential_fits(user.credential, inbound.protocol)) {
    co_return runtime::failure(StatusCode::invalid_argument,
                               "User credential does not match inbound protocol");
  }
  if (inbound.users.contains(user.email)) {
    co_return runtime::failure(StatusCode::already_exists, "User already exists");
  }

  handler::AlterInboundRequest request;
  request.set_tag(tag);
  *request.mutable_operation() = create_add_user_operation(user);
  auto altered = co_await client_.alter_inbound(request);
  if (!altered) co_return std::unexpected(runtime::handed_on(altered.error()));

  // The caller's hold of the mutex keeps `inbound` in place across the call.
  std::string email = user.email;
  inbound.users.emplace(std::move(email), std::move(user));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> InboundRepository::remove_inbound_user(std::string tag,
                                                                     std::string email) {
  const auto found = inbounds_.find(tag);
  if (found == inbounds_.end()) {
    co_return runtime::failure(StatusCode::not_found, "Inbound dose not exist");
  }
  InternalInbound& inbound = found->second;
  if (!inbound.users.contains(email)) {
    co_return runtime::failure(StatusCode::not_found, "User dose not exists");
  }

  handler::AlterInboundRequest request;
  request.set_tag(tag);
  *request.mutable_operation() = create_remove_user_operation(email);
  auto altered = co_await client_.alter_inbound(request);
  if (!altered) {
    co_return std::unexpected(
        runtime::with_context(fmt::format("Failed to remove inbound {} user {}", tag, email),
                              runtime::handed_on(altered.error())));
  }

  inbound.users.erase(email);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> InboundRepository::update_inbound_user(std::string tag,
                                                                     InboundUser user) {
  const auto found = inbounds_.find(tag);
  if (found == inbounds_.end()) {
    co_return runtime::failure(StatusCode::not_found, "Inbound dose not exist");
  }
  const auto& users = found->second.users;
  const auto stored = users.find(user.email);
  if (stored == users.end())
    co_return runtime::failure(StatusCode::not_found, "User dose not exist");
  if (stored->second == user) co_return Result<void>{};

  if (auto removed = co_await remove_inbound_user(tag, user.email); !removed) co_return removed;
  co_return co_await add_inbound_user(std::move(tag), std::move(user));
}

}  // namespace korvane::repository
