#include "qad_client.hpp"

#include <optional>

#include "quic/connection.hpp"
#include "socket_addr_convert.hpp"
#include "tls/x509.hpp"

namespace pellok {

namespace {

using pellok_relay::QadConnection;
using runtime::Awaitable;

// One address-discovery connection. The feed is the connection's observed-address reports:
// each call hands the latest report newer than the last one taken, so a report that arrived
// before anyone asked is not lost, and none is handed twice.
class QuicQadConnection final : public QadConnection {
 public:
  explicit QuicQadConnection(quic::Connection conn)
      : conn_(std::move(conn)), reports_(conn_.observed_addresses()) {}

  Awaitable<std::optional<SocketAddr>> next_observed_address() override {
    for (;;) {
      if (auto fresh = take_newer()) co_return fresh;
      if (conn_.close_reason()) co_return std::nullopt;
      // Only a wake-up: the report itself is read by take_newer() (a lag notice wakes too).
      if ((co_await reports_.recv()).closed()) co_return take_newer();
    }
  }

  [[nodiscard]] runtime::Duration rtt() const override {
    return std::chrono::duration_cast<runtime::Duration>(conn_.rtt());
  }
  [[nodiscard]] bool is_closed() const override { return conn_.close_reason().has_value(); }
  void close(std::uint64_t code, std::string_view reason) override { conn_.close(code, reason); }

 private:
  quic::Connection conn_;
  runtime::BroadcastReceiver<quic::ObservedAddress> reports_;
  std::optional<std::uint64_t> taken_;

  // Reports name the address in the endpoint's IPv6 form; the probe makes it canonical.
  std::optional<SocketAddr> take_newer() {
    const auto last = conn_.last_observed_address();
    if (!last || (taken_ && last->sequence <= *taken_)) return std::nullopt;
    taken_ = last->sequence;
    return SocketAddr::from_sockaddr(last->address.data());
  }
};

}  // namespace

diagnostics::Result<std::shared_ptr<QuicClient>> QuicClient::create(const QadSettings& settings,
                                                                   const pellok_http::TlsClientConfig& tls) {
  quic::ConnectOptions options;
  options.alpn_protocols = {settings.alpn};
  options.transport.initial_rtt = settings.initial_rtt;
  options.transport.max_idle_timeout = settings.max_idle_timeout;
  options.transport.keep_alive_interval = settings.keep_alive_interval;
  options.transport.paths.receive_observed_address_reports = true;
  quic::X509ServerCheck check;
  if (tls.trust()) {
    check.trust = tls.trust();
  } else if (tls.verifier() != nullptr) {
    // The relays' own verifier, kept alive by the check.
    auto verifier = std::make_shared<const pellok_http::ServerCertVerifier>(*tls.verifier());
    check.verify = [verifier](std::span<const std::span<const std::uint8_t>> chain, std::string_view name) {
      const auto identity = ::tls::ServerIdentity::parse(name);
      return identity && (*verifier)(chain, *identity).has_value();
    };
  } else {
    return diagnostics::Error(::tls::X509Errc::NoRootAnchors);
  }
  options.x509 = std::move(check);
  return std::shared_ptr<QuicClient>(new QuicClient(settings.endpoint, std::move(options)));
}

Awaitable<diagnostics::Result<std::shared_ptr<QadConnection>>> QuicClient::create_conn(SocketAddr server,
                                                                                       std::string server_name) {
  quic::ConnectOptions options = options_;
  options.server_name = std::move(server_name);
  auto conn = co_await endpoint_.connect(to_quic_address(server), std::move(options));
  if (!conn) co_return std::move(conn).error();
  co_return std::shared_ptr<QadConnection>(std::make_shared<QuicQadConnection>(std::move(*conn)));
}

}  // namespace pellok
