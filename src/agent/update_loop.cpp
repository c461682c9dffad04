#include "agent/update_loop.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <vector>

#include "agent/instance_setup.h"
#include "control/conversion.h"
#include "control/signing.h"
#include "repository/records.h"
#include "runtime/log.h"

namespace korvane::agent {
namespace {

spdlog::logger& log() { return runtime::log::target(runtime::log::agent_target); }

// Releases what an update task owns in its fixed order, on every path out of
// the task (cancellation at shutdown included).
struct TaskHoldings {
  std::optional<control::proto::ProxyInstanceConfiguration> configuration;
  Repositories repositories;
  runtime::Permit permit;
  Turn turn;

  ~TaskHoldings() {
    configuration.reset();
    repositories.inbound.reset();
    repositories.outbound.reset();
    repositories.router.reset();
    turn.end();
    permit.release();
  }
};

// The ERROR line of a failed step: "<failure_message with the name>: <error>".
void log_step_failure(std::string_view failure_message, const std::string& name,
                      const runtime::Status& error) {
  log().error("{}: {}", fmt::format(fmt::runtime(failure_message), name), error.message);
}

// One repository step of an update: on failure the step's ERROR line is written
// while the failing repository's lock is held.
template <class Repository, class Operation>
asio::awaitable<runtime::Result<void>> update_step(repository::Handle<Repository>& handle,
                                                   Operation operation,
                                                   std::string_view failure_message,
                                                   const std::string& name) {
  co_return co_await locked_step(handle, std::move(operation), [&](const runtime::Status& error) {
    log_step_failure(failure_message, name, error);
  });
}

std::string_view create_failure_message(SetUpStep step) {
  switch (step) {
    case SetUpStep::add_inbound_user:
      return "Failed to add inbound user {}";
    case SetUpStep::create_outbound:
      return "Failed to create outbound {} entity";
    case SetUpStep::add_routing_rule:
      break;
  }
  return "Failed to create router {} entity";
}

asio::awaitable<void> create_instance(Repositories& repos, control::ProxyInstance& instance) {
  // A failed step's failure is its ERROR line; the task ends either way.
  (void)co_await set_up_instance(
      repos, instance, [&](SetUpStep step, const runtime::Status& error) {
        log_step_failure(create_failure_message(step), instance.name, error);
      });
}

asio::awaitable<void> update_instance(Repositories& repos, control::ProxyInstance& instance) {
  const std::string tag(repository::inbound_tag_for(instance.user.credential));
  if (!co_await update_step(
          repos.inbound,
          [&](repository::InboundRepository& r) {
            return r.update_inbound_user(tag, std::move(instance.user));
          },
          "Failed to update inbound user {}", instance.name)) {
    co_return;
  }
  // The last step's failure is its ERROR line; the task ends either way.
  (void)co_await update_step(
      repos.outbound,
      [&](repository::OutboundRepository& r) {
        return r.update_outbound(instance.name, std::move(instance.outbound));
      },
      "Failed to update outbound {} entity", instance.name);
}

asio::awaitable<void> delete_instance(Repositories& repos, control::ProxyInstance& instance) {
  const std::string tag(repository::inbound_tag_for(instance.user.credential));
  if (!co_await update_step(
          repos.inbound,
          [&](repository::InboundRepository& r) {
            return r.remove_inbound_user(tag, instance.name);
          },
          "Failed to remove inbound user {}", instance.name)) {
    co_return;
  }
  if (!co_await update_step(
          repos.outbound,
          [&](repository::OutboundRepository& r) { return r.delete_outbound(instance.name); },
          "Failed to delete outbound {} entity", instance.name)) {
    co_return;
  }
  // The last step's failure is its ERROR line; the task ends either way.
  (void)co_await update_step(
      repos.router, [&](repository::RouterRepository& r) { return r.delete_router(instance.name); },
      "Failed to delete router {} entity", instance.name);
}

// Every update task, running or waiting for its turn, holds a permit until it ends: once all of
// them are taken here, no task is left. Cancelled, it gives back what it took.
asio::awaitable<void> take_all_permits(runtime::Semaphore& semaphore, std::size_t permits) {
  std::vector<runtime::Permit> taken;
  taken.reserve(permits);
  while (taken.size() < permits) taken.push_back(co_await semaphore.acquire());
}

// Gives the update tasks still running a bounded time to end, so that the main flow's releases
// are the last ones and the removal on drop still reaches Xray-core. A task that takes longer
// (a stalled Xray-core) is not waited for: its repositories go at the run time's shutdown.
asio::awaitable<void> let_update_tasks_end(runtime::Semaphore& semaphore, std::size_t permits) {
  using namespace asio::experimental::awaitable_operators;
  co_await (take_all_permits(semaphore, permits) || runtime::sleep_for(update_tasks_grace));
}

}  // namespace

asio::awaitable<void> configuration_update_task(
    std::optional<control::proto::ProxyInstanceConfiguration> configuration,
    repository::Handle<repository::InboundRepository> inbound,
    repository::Handle<repository::OutboundRepository> outbound,
    repository::Handle<repository::RouterRepository> router, runtime::Permit permit, Turn turn,
    std::int32_t update_type) {
  TaskHoldings held{std::move(configuration),
                    {std::move(inbound), std::move(outbound), std::move(router)},
                    std::move(permit),
                    std::move(turn)};
  if (!held.configuration) {
    log().error("Failed to get proxy instance configuration: None");
    co_return;
  }
  auto converted = control::try_into(std::move(*held.configuration));
  held.configuration.reset();
  if (!converted) {
    log().error("Failed to parse proxy instance configuration: {}",
                runtime::status_text(converted.error()));
    co_return;
  }
  auto& instance = *converted;
  // An earlier update of the same instance still applying goes first.
  co_await held.turn.wait();
  log_instance_received(instance);

  switch (update_type) {
    case control::proto::CREATE:
      co_await create_instance(held.repositories, instance);
      break;
    case control::proto::UPDATE:
      co_await update_instance(held.repositories, instance);
      break;
    case control::proto::DELETE:
      co_await delete_instance(held.repositories, instance);
      break;
    default:
      log().error("unknown update type: None");
  }
}

asio::awaitable<runtime::Result<void>> run_update_loop(runtime::Runtime& runtime,
                                                       const std::string& id,
                                                       const std::string& secret,
                                                       std::uint32_t spawn_limit,
                                                       control::InboundNodeServiceClient& client,
                                                       const Repositories& repositories) {
  auto request = control::make_request(id, secret, control::Empty{});
  if (!request) co_return runtime::propagate(request);
  auto stream = co_await client.proxy_instance_configuration_update(std::move(*request));
  if (!stream) co_return runtime::propagate(stream);

  // A limit of 0 would leave the first update waiting for ever; it is taken as 1.
  const std::size_t permits = std::max<std::uint32_t>(spawn_limit, 1);
  runtime::Semaphore semaphore(permits);
  InstanceOrder order;
  for (;;) {
    auto next = co_await stream->next();
    if (!next || !*next) {
      co_await let_update_tasks_end(semaphore, permits);
      if (!next) co_return runtime::propagate(next);
      co_return runtime::Result<void>{};
    }
    auto update = std::move(**next);
    auto permit = co_await semaphore.acquire();
    std::optional<control::proto::ProxyInstanceConfiguration> configuration;
    Turn turn;
    if (update.has_proxy_instance_configuration()) {
      configuration = std::move(*update.mutable_proxy_instance_configuration());
      // Taken here, in stream order, so that the tasks of one instance apply in that order.
      turn = order.take_turn({configuration->user_id(), configuration->id()});
    }
    runtime.spawn(configuration_update_task(
        std::move(configuration), repositories.inbound, repositories.outbound, repositories.router,
        std::move(permit), std::move(turn), update.update_type()));
  }
}

}  // namespace korvane::agent
