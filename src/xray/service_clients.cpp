#include "xray/service_clients.h"

namespace korvane::xray {

asio::awaitable<runtime::Result<HandlerServiceClient>> HandlerServiceClient::connect(
    std::string endpoint, std::shared_ptr<runtime::CallGate> gate) {
  return runtime::connect_client<HandlerServiceClient>(std::move(endpoint), std::move(gate));
}

Call<handler::AddInboundResponse> HandlerServiceClient::add_inbound(
    const handler::AddInboundRequest& request) {
  return runtime::unary_call<handler::AddInboundResponse>(channel_, std::string(add_inbound_path),
                                                          request);
}

Call<handler::RemoveInboundResponse> HandlerServiceClient::remove_inbound(
    const handler::RemoveInboundRequest& request) {
  return runtime::unary_call<handler::RemoveInboundResponse>(
      channel_, std::string(remove_inbound_path), request);
}

Call<handler::AlterInboundResponse> HandlerServiceClient::alter_inbound(
    const handler::AlterInboundRequest& request) {
  return runtime::unary_call<handler::AlterInboundResponse>(
      channel_, std::string(alter_inbound_path), request);
}

Call<handler::AddOutboundResponse> HandlerServiceClient::add_outbound(
    const handler::AddOutboundRequest& request) {
  return runtime::unary_call<handler::AddOutboundResponse>(channel_, std::string(add_outbound_path),
                                                           request);
}

Call<handler::RemoveOutboundResponse> HandlerServiceClient::remove_outbound(
    const handler::RemoveOutboundRequest& request) {
  return runtime::unary_call<handler::RemoveOutboundResponse>(
      channel_, std::string(remove_outbound_path), request);
}

asio::awaitable<runtime::Result<RoutingServiceClient>> RoutingServiceClient::connect(
    std::string endpoint, std::shared_ptr<runtime::CallGate> gate) {
  return runtime::connect_client<RoutingServiceClient>(std::move(endpoint), std::move(gate));
}

Call<routing::AddRuleResponse> RoutingServiceClient::add_rule(
    const routing::AddRuleRequest& request) {
  return runtime::unary_call<routing::AddRuleResponse>(channel_, std::string(add_rule_path),
                                                       request);
}

Call<routing::RemoveRuleResponse> RoutingServiceClient::remove_rule(
    const routing::RemoveRuleRequest& request) {
  return runtime::unary_call<routing::RemoveRuleResponse>(channel_, std::string(remove_rule_path),
                                                          request);
}

asio::awaitable<runtime::Result<StatsServiceClient>> StatsServiceClient::connect(
    std::string endpoint, std::shared_ptr<runtime::CallGate> gate) {
  return runtime::connect_client<StatsServiceClient>(std::move(endpoint), std::move(gate));
}

Call<stats::QueryStatsResponse> StatsServiceClient::query_stats(
    const stats::QueryStatsRequest& request) {
  return runtime::unary_call<stats::QueryStatsResponse>(channel_, std::string(query_stats_path),
                                                        request);
}

}  // namespace korvane::xray
