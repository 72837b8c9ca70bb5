// The socket's report runs over a NetReportClient: each run asks the client for one report
// under a limit of 10 seconds and the socket's shutdown token, publishes it with its reason,
// signals done and only then releases the client's lock.
//
// Threads: start() is called from the socket's actor task and never waits; the run is a task
// of its own on the runner's executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net_report_client.hpp"
#include "pellok/net_report.hpp"
#include "runtime/executor.hpp"

namespace pellok {

inline constexpr std::chrono::seconds kReportRunLimit{10};

// What every socket's report client shares: where runs execute, the TLS settings towards
// relays, the endpoint's proxy, the shared resolver and how address discovery connects.
struct NetReportServices {
  runtime::Executor executor;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls;
  std::optional<std::string> proxy_url;
  pellok_dns::DnsResolver dns_resolver;
  // Makes the address-discovery dialer over the socket's QUIC endpoint; none (or a null
  // result) switches address discovery off.
  std::function<std::shared_ptr<QadDialer>(const QadSettings&)> qad_dialer;
};

class ClientNetReportRunner final : public NetReportRunner {
 public:
  ClientNetReportRunner(runtime::Executor executor, std::shared_ptr<NetReportClient> client, RelayMap relay_map);
  void start(NetReportRun run) override;

 private:
  runtime::Executor executor_;
  std::shared_ptr<NetReportClient> client_;
  RelayMap relay_map_;
};

class ClientNetReportRunnerFactory final : public NetReportRunnerFactory {
 public:
  explicit ClientNetReportRunnerFactory(NetReportServices services) : services_(std::move(services)) {}
  std::shared_ptr<NetReportRunner> create(NetReportSettings settings) override;
  // What every run is made with.
  [[nodiscard]] const NetReportServices& services() const { return services_; }

 private:
  NetReportServices services_;
};

}  // namespace pellok
