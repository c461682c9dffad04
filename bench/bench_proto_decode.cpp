// Decoding of an initial configuration of 1,000 proxy instances: the strict decoder against the
// stock parser alone, to show what the descriptor walk costs on top.
#include <benchmark/benchmark.h>

#include <string>

#include "korvane/service/proxy/inbound/inbound.pb.h"
#include "runtime/proto_decode.h"

namespace {

namespace inbound = korvane::service::proxy::inbound;

std::string initial_configuration(int instances) {
  inbound::GetInitialConfigurationResponse response;
  for (int i = 0; i < instances; ++i) {
    auto& config = *response.add_proxy_instance_configurations();
    config.set_id(static_cast<std::uint64_t>(i) + 1);
    config.set_user_id(static_cast<std::uint64_t>(i) * 7 + 1000);
    config.set_speedlimit(1 << 20);
    if (i % 2 == 0) {
      config.mutable_vmess_inbound()->set_uuid("0f6c1d4e-7a55-4cde-9d3a-1b2c3d4e5f60");
      auto& out = *config.mutable_socks5_outbound();
      out.set_host("upstream-" + std::to_string(i) + ".example.net");
      out.set_port(1080);
      out.set_username("user" + std::to_string(i));
      out.set_password("password-" + std::to_string(i));
      out.set_udp_enabled(true);
    } else {
      auto& in = *config.mutable_socks5_inbound();
      in.set_username("client" + std::to_string(i));
      in.set_password("client-password-" + std::to_string(i));
      auto& out = *config.mutable_http_outbound();
      out.set_host("192.0.2." + std::to_string(i % 250));
      out.set_port(3128);
    }
  }
  response.mutable_server_configuration()->add_socks5_ports(1080);
  response.mutable_server_configuration()->add_vmess_ports(10086);
  return response.SerializeAsString();
}

void BM_StrictDecodeInitialConfiguration(benchmark::State& state) {
  const std::string bytes = initial_configuration(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    inbound::GetInitialConfigurationResponse response;
    auto result = korvane::runtime::strict_decode(bytes, response);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StrictDecodeInitialConfiguration)->Arg(1000);

void BM_StockParseInitialConfiguration(benchmark::State& state) {
  const std::string bytes = initial_configuration(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    inbound::GetInitialConfigurationResponse response;
    benchmark::DoNotOptimize(response.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StockParseInitialConfiguration)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
