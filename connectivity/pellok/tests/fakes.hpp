// Test doubles of the network report's seams: a resolver with fixed answers and a QUIC
// address-discovery dialer whose connections the test feeds with observed addresses. Their bodies
// are compiled once, in fakes.cpp, not in every test unit that includes them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pellok_dns/dns_resolver.hpp"
#include "pellok_relay/qad_dialer.hpp"
#include "runtime/channel.hpp"

namespace pellok::testing {

// Answers from fixed tables; a name in neither table does not exist. Counts the lookups.
class StaticResolver final : public pellok_dns::Resolver {
 public:
  std::map<std::string, pellok_dns::V4List> v4;
  std::map<std::string, pellok_dns::V6List> v6;
  std::shared_ptr<int> lookups = std::make_shared<int>(0);

  std::string debug() const override;
  runtime::Awaitable<diagnostics::Result<pellok_dns::V4List>> lookup_ipv4(std::string host) const override;
  runtime::Awaitable<diagnostics::Result<pellok_dns::V6List>> lookup_ipv6(std::string host) const override;
  runtime::Awaitable<diagnostics::Result<pellok_dns::TxtList>> lookup_txt(std::string) const override;
  void clear_cache() const override;
  std::shared_ptr<const pellok_dns::Resolver> reset() const override;
};

// A connection whose observed addresses the test sends; closing it ends the feed.
class FakeQadConnection final : public pellok_relay::QadConnection {
 public:
  FakeQadConnection();
  ~FakeQadConnection() override;
  runtime::Awaitable<std::optional<pellok_base::SocketAddr>> next_observed_address() override;
  runtime::Duration rtt() const override;
  bool is_closed() const override;
  void close(std::uint64_t code, std::string_view reason) override;

  runtime::Sender<pellok_base::SocketAddr> feed;
  runtime::Duration rtt_value{};
  bool closed = false;
  std::uint64_t close_code = 0;
  std::string close_reason;

 private:
  runtime::Receiver<pellok_base::SocketAddr> rx_;
};

// Hands out prepared connections, one per call, and records whom it was asked to dial.
class FakeQadDialer final : public pellok_relay::QadDialer {
 public:
  struct Dial {
    pellok_base::SocketAddr server;
    std::string server_name;
  };
  runtime::Awaitable<diagnostics::Result<std::shared_ptr<pellok_relay::QadConnection>>> create_conn(
      pellok_base::SocketAddr server, std::string server_name) override;
  std::vector<std::shared_ptr<FakeQadConnection>> connections;
  std::vector<Dial> dials;
};

}  // namespace pellok::testing
