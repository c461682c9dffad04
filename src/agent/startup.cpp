#include "agent/startup.h"

#include <fmt/format.h>

#include "agent/instance_setup.h"
#include "control/conversion.h"
#include "control/signing.h"
#include "repository/records.h"
#include "runtime/log.h"

namespace korvane::agent {
namespace {

using Outcome = runtime::Result<void>;
using runtime::StatusCode;

// A failure of `step` that stops the agent, with the error's own text.
std::unexpected<runtime::Status> stop(std::string_view step, runtime::Status error) {
  return std::unexpected(runtime::with_context(step, std::move(error)));
}

// A failure of `step` that stops the agent, with the text form of the peer's status.
std::unexpected<runtime::Status> stop_on_status(std::string_view step,
                                                const runtime::Status& status) {
  return stop(step, runtime::handed_on(status));
}

spdlog::logger& log() { return runtime::log::target(runtime::log::agent_target); }

template <class Client, class Repository>
asio::awaitable<Outcome> connect_repository(const std::string& endpoint,
                                            const std::shared_ptr<runtime::CallGate>& gate,
                                            repository::Handle<Repository>& handle,
                                            std::string_view which) {
  auto client = co_await Client::connect(endpoint, gate);
  if (!client) {
    co_return stop(fmt::format("connecting the {} client to Xray-core at {}", which, endpoint),
                   std::move(client.error()));
  }
  handle = repository::make_handle<Repository>(std::move(*client));
  co_return Outcome{};
}

asio::awaitable<Outcome> connect_xray(const Config& config, Holdings& holdings,
                                      const std::shared_ptr<runtime::CallGate>& gate) {
  auto& repos = holdings.repositories;
  if (auto r = co_await connect_repository<xray::HandlerServiceClient>(
          config.xray_endpoint, gate, repos.inbound, "inbound handler");
      !r) {
    co_return r;
  }
  if (auto r = co_await connect_repository<xray::HandlerServiceClient>(
          config.xray_endpoint, gate, repos.outbound, "outbound handler");
      !r) {
    co_return r;
  }
  if (auto r = co_await connect_repository<xray::RoutingServiceClient>(config.xray_endpoint, gate,
                                                                       repos.router, "routing");
      !r) {
    co_return r;
  }
  co_return co_await connect_repository<xray::StatsServiceClient>(config.xray_endpoint, gate,
                                                                  holdings.stats, "statistics");
}

asio::awaitable<Outcome> fetch_initial_configuration(const Config& config, Holdings& holdings) {
  auto request = control::make_request(config.id, config.secret, control::Empty{});
  if (!request) {
    co_return stop_on_status("signing the initial configuration request", request.error());
  }
  auto response = co_await holdings.control->get_initial_configuration(std::move(*request));
  if (!response) {
    co_return stop_on_status("fetching the initial configuration", response.error());
  }
  holdings.initial = std::move(*response);
  co_return Outcome{};
}

// The three checks of the response, all before any inbound exists.
Outcome check_server_configuration(const control::proto::GetInitialConfigurationResponse& initial) {
  constexpr std::string_view step = "checking the initial configuration";
  if (!initial.has_server_configuration()) {
    return stop(step, {StatusCode::invalid_argument, "the server configuration is missing"});
  }
  if (initial.server_configuration().socks5_ports().empty()) {
    return stop(step, {StatusCode::invalid_argument, "no SOCKS5 port was assigned"});
  }
  if (initial.server_configuration().vmess_ports().empty()) {
    return stop(step, {StatusCode::invalid_argument, "no VMess port was assigned"});
  }
  return {};
}

asio::awaitable<Outcome> create_inbound(Repositories& repos, std::string_view tag,
                                        std::uint32_t port, repository::InboundProtocol protocol,
                                        bool udp_enabled) {
  auto created = co_await locked_step(
      repos.inbound,
      [&](repository::InboundRepository& r) {
        return r.create_inbound(std::string(tag), port, protocol, udp_enabled);
      },
      [](const runtime::Status&) {});
  if (!created) co_return stop(fmt::format("creating the inbound {}", tag), created.error());
  co_return Outcome{};
}

asio::awaitable<Outcome> create_inbounds(const Config& config, Holdings& holdings) {
  const auto& server = holdings.initial->server_configuration();
  const std::uint32_t socks5_port = server.socks5_ports(0);
  const std::uint32_t vmess_port = server.vmess_ports(0);
  auto& repos = holdings.repositories;
  if (auto r = co_await create_inbound(repos, repository::socks5_inbound_tag, socks5_port,
                                       repository::InboundProtocol::Socks,
                                       config.inbound_socks5_udp_enabled);
      !r) {
    co_return r;
  }
  if (auto r = co_await create_inbound(repos, repository::vmess_inbound_tag, vmess_port,
                                       repository::InboundProtocol::Vmess, false);
      !r) {
    co_return r;
  }
  log().info("Created inbound configuration");
  log().info("Socks5 tag {} port {}", repository::socks5_inbound_tag, socks5_port);
  log().info("Vmess tag {} port {}", repository::vmess_inbound_tag, vmess_port);
  co_return Outcome{};
}

// What the stop report calls each step of an instance's set-up.
std::string set_up_step_text(SetUpStep step, const std::string& name) {
  switch (step) {
    case SetUpStep::add_inbound_user:
      return fmt::format("adding the inbound user {}", name);
    case SetUpStep::create_outbound:
      return fmt::format("creating the outbound {}", name);
    case SetUpStep::add_routing_rule:
      break;
  }
  return fmt::format("adding the routing rule {}", name);
}

asio::awaitable<Outcome> set_up_initial_instance(
    Repositories& repos, control::proto::ProxyInstanceConfiguration configuration) {
  auto converted = control::try_into(std::move(configuration));
  if (!converted) {
    co_return stop_on_status("converting a proxy instance configuration", converted.error());
  }
  auto& instance = *converted;
  log_instance_received(instance);
  SetUpStep failed_step = SetUpStep::add_inbound_user;
  auto set_up = co_await set_up_instance(
      repos, instance, [&](SetUpStep step, const runtime::Status&) { failed_step = step; });
  if (!set_up) co_return stop(set_up_step_text(failed_step, instance.name), set_up.error());
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> start_up(const Config& config, Holdings& holdings,
                                  std::shared_ptr<runtime::CallGate> gate) {
  if (auto r = co_await connect_xray(config, holdings, gate); !r) co_return r;

  auto control = co_await control::InboundNodeServiceClient::connect(config.control_endpoint, gate);
  if (!control) {
    co_return stop(fmt::format("connecting to the control plane at {}", config.control_endpoint),
                   std::move(control.error()));
  }
  holdings.control = std::move(*control);

  if (auto r = co_await fetch_initial_configuration(config, holdings); !r) co_return r;
  if (auto r = check_server_configuration(*holdings.initial); !r) co_return r;
  if (auto r = co_await create_inbounds(config, holdings); !r) co_return r;

  // The instances are consumed one by one; the server configuration stays held.
  auto instances = std::move(*holdings.initial->mutable_proxy_instance_configurations());
  holdings.initial->clear_proxy_instance_configurations();
  for (auto& configuration : instances) {
    if (auto r = co_await set_up_initial_instance(holdings.repositories, std::move(configuration));
        !r) {
      co_return r;
    }
  }
  log().info("Initialization complete");
  co_return Outcome{};
}

}  // namespace korvane::agent
