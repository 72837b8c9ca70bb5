// DNS over HTTPS (RFC 8484) for the resolver's HTTPS name servers: the query POSTed to
// "/dns-query" as "application/dns-message", on a connection to the server's own address,
// whose certificate must name the server's TLS name (or, without one, its address). Answers
// longer than a DNS message can be (65 535 bytes) are refused unread.
//
// Threads: an exchanger is immutable; exchanges may run at once from any coroutine of its
// executor.
#pragma once

#include <memory>

#include "pellok_dns/engine.hpp"
#include "pellok_http/ca_roots.hpp"
#include "runtime/executor.hpp"

namespace pellok_dns {

inline constexpr std::size_t kMaxDnsMessage = 65535;

class HttpsDohExchanger final : public DohExchanger {
 public:
  HttpsDohExchanger(runtime::Executor executor, std::shared_ptr<const pellok_http::TlsClientConfig> tls)
      : executor_(std::move(executor)), tls_(std::move(tls)) {}

  // Fails with DnsEngineErrc: Timeout at `deadline`, Transport when no answer came (the HTTP
  // client's error as the cause), ServerError for a status other than 200 (field "status").
  runtime::Awaitable<diagnostics::Result<ExchangeOutcome>> exchange(const NameServerConfig& server, std::string name,
                                                                    std::uint16_t type,
                                                                    runtime::Instant deadline) const override;

 private:
  runtime::Executor executor_;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls_;
};

}  // namespace pellok_dns
