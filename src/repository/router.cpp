#include "repository/router.h"

#include <fmt/format.h>

#include <utility>

#include "repository/cleanup.h"
#include "runtime/log.h"
#include "xray/app/router/command.pb.h"
#include "xray/app/router/config.pb.h"
#include "xray/common.h"

namespace korvane::repository {
namespace {

namespace routing = ::xray::app::router::command;
using runtime::Result;
using runtime::StatusCode;

// One rule matching the user's e-mail and naming the outbound; nothing else is set.
::xray::common::serial::TypedMessage create_router_config(const std::string& rule_tag,
                                                          const std::string& user_email,
                                                          const std::string& outbound_tag) {
  ::xray::app::router::Config config;
  auto& rule = *config.add_rule();
  rule.set_tag(outbound_tag);
  rule.add_user_email(user_email);
  rule.set_rule_tag(rule_tag);
  return xray::to_typed_message(config, xray::router_config_type);
}

}  // namespace

RouterRepository::RouterRepository(xray::RoutingServiceClient client)
    : client_(std::move(client)) {}

RouterRepository::~RouterRepository() {
  detail::remove_on_drop(
      "router", client_, routers_,
      [](xray::RoutingServiceClient& client,
         std::string key) -> asio::awaitable<runtime::Result<routing::RemoveRuleResponse>> {
        routing::RemoveRuleRequest request;
        request.set_rule_tag(std::move(key));
        co_return co_await client.remove_rule(request);
      },
      runtime::log::router_target, "Failed to remove router during cleanup");
}

asio::awaitable<Result<void>> RouterRepository::set_outbound_for_user(std::string rule_tag,
                                                                      std::string user_email,
                                                                      std::string outbound_tag) {
  if (routers_.contains(rule_tag)) {
    co_return runtime::failure(StatusCode::already_exists, "Router already exists");
  }

  routing::AddRuleRequest request;
  *request.mutable_config() = create_router_config(rule_tag, user_email, outbound_tag);
  request.set_should_append(true);
  auto added = co_await client_.add_rule(request);
  if (!added) co_return std::unexpected(runtime::handed_on(added.error()));

  std::string key = rule_tag;
  routers_.emplace(std::move(key), InternalRouter{.rule_tag = std::move(rule_tag),
                                                  .user_email = std::move(user_email),
                                                  .outbound_tag = std::move(outbound_tag)});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RouterRepository::delete_router(std::string rule_tag) {
  if (!routers_.contains(rule_tag)) {
    co_return runtime::failure(StatusCode::not_found, "Router dose not exists");
  }

  routing::RemoveRuleRequest request;
  request.set_rule_tag(rule_tag);
  auto removed = co_await client_.remove_rule(request);
  if (!removed) {
    co_return std::unexpected(runtime::with_context(
        fmt::format("Failed to delete rule {}", rule_tag), runtime::handed_on(removed.error())));
  }

  routers_.erase(rule_tag);
  co_return Result<void>{};
}

}  // namespace korvane::repository
