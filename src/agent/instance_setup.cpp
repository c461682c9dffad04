#include "agent/instance_setup.h"

#include <string>

#include "repository/records.h"
#include "runtime/log.h"

namespace korvane::agent {

void log_instance_received(const control::ProxyInstance& instance) {
  auto& log = runtime::log::target(runtime::log::agent_target);
  log.info("Proxy instance configuration received: {}", instance.name);
  log.info("Inbound instance user configuration received: {}", instance.user);
  log.info("Outbound instance configuration received: {}", instance.outbound);
}

asio::awaitable<runtime::Result<void>> set_up_instance(Repositories& repos,
                                                       control::ProxyInstance& instance,
                                                       SetUpFailure on_failure) {
  const auto failed_at = [&](SetUpStep step) {
    return [&on_failure, step](const runtime::Status& error) { on_failure(step, error); };
  };
  const std::string tag(repository::inbound_tag_for(instance.user.credential));
  if (auto r = co_await locked_step(
          repos.inbound,
          [&](repository::InboundRepository& repo) {
            return repo.add_inbound_user(tag, std::move(instance.user));
          },
          failed_at(SetUpStep::add_inbound_user));
      !r) {
    co_return r;
  }
  if (auto r = co_await locked_step(
          repos.outbound,
          [&](repository::OutboundRepository& repo) {
            return repo.create_outbound(instance.name, std::move(instance.outbound));
          },
          failed_at(SetUpStep::create_outbound));
      !r) {
    co_return r;
  }
  co_return co_await locked_step(
      repos.router,
      [&](repository::RouterRepository& repo) {
        return repo.set_outbound_for_user(instance.name, instance.name, instance.name);
      },
      failed_at(SetUpStep::add_routing_rule));
}

}  // namespace korvane::agent
