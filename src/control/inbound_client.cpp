#include "control/inbound_client.h"

namespace korvane::control {

asio::awaitable<runtime::Result<InboundNodeServiceClient>> InboundNodeServiceClient::connect(
    std::string endpoint, std::shared_ptr<runtime::CallGate> gate) {
  return runtime::connect_client<InboundNodeServiceClient>(std::move(endpoint), std::move(gate));
}

asio::awaitable<runtime::Result<proto::GetInitialConfigurationResponse>>
InboundNodeServiceClient::get_initial_configuration(Request<Empty> request) {
  co_return co_await runtime::unary_call<proto::GetInitialConfigurationResponse>(
      channel_, std::string(get_initial_configuration_path), request.message,
      std::move(request.metadata));
}

asio::awaitable<runtime::Result<UpdateStream>>
InboundNodeServiceClient::proxy_instance_configuration_update(Request<Empty> request) {
  auto stream = co_await runtime::open_server_stream(
      channel_, std::string(proxy_instance_configuration_update_path), request.message,
      std::move(request.metadata));
  if (!stream) co_return runtime::propagate(stream);
  co_return UpdateStream(std::move(*stream));
}

asio::awaitable<runtime::Result<Empty>> InboundNodeServiceClient::proxy_instance_traffic_update(
    Request<proto::ProxyInstanceTrafficUpdateRequest> request) {
  co_return co_await runtime::unary_call<Empty>(channel_,
                                                std::string(proxy_instance_traffic_update_path),
                                                request.message, std::move(request.metadata));
}

}  // namespace korvane::control
