#include "control/inbound_client.h"

namespace korvane::control {
namespace {

asio::awaitable<runtime::Result<UpdateStream>> update_stream_of(
    asio::awaitable<runtime::Result<runtime::ServerStream>> opening) {
  auto stream = co_await std::move(opening);
  if (!stream) co_return runtime::propagate(stream);
  co_return UpdateStream(std::move(*stream));
}

}  // namespace

asio::awaitable<runtime::Result<InboundNodeServiceClient>> InboundNodeServiceClient::connect(
    std::string endpoint, std::shared_ptr<runtime::CallGate> gate) {
  return runtime::connect_client<InboundNodeServiceClient>(std::move(endpoint), std::move(gate));
}

asio::awaitable<runtime::Result<proto::GetInitialConfigurationResponse>>
InboundNodeServiceClient::get_initial_configuration(Request<Empty> request) {
  return runtime::unary_call<proto::GetInitialConfigurationResponse>(
      channel_, std::string(get_initial_configuration_path), request.message,
      std::move(request.metadata));
}

asio::awaitable<runtime::Result<UpdateStream>>
InboundNodeServiceClient::proxy_instance_configuration_update(Request<Empty> request) {
  return update_stream_of(
      runtime::open_server_stream(channel_, std::string(proxy_instance_configuration_update_path),
                                  request.message, std::move(request.metadata)));
}

asio::awaitable<runtime::Result<Empty>> InboundNodeServiceClient::proxy_instance_traffic_update(
    Request<proto::ProxyInstanceTrafficUpdateRequest> request) {
  return runtime::unary_call<Empty>(channel_, std::string(proxy_instance_traffic_update_path),
                                    request.message, std::move(request.metadata));
}

}  // namespace korvane::control
