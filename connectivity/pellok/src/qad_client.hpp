// The address-discovery client: QUIC connections from the socket's own QUIC endpoint to relays'
// address-discovery ports, with the one application protocol "/pellok-qad/0" and observed-address
// reports asked for. The relay presents an ordinary certificate chain, checked as every other
// connection to a relay checks it (the trust anchors of the relays' TLS settings, or their
// custom verifier) for the name or address the probe dials.
//
// Threads: made once per socket and shared by every probe; create_conn() and the connections it
// makes belong to the endpoint's executor (call them only there). Dropping the last handle of a
// connection closes it.
#pragma once

#include <memory>
#include <string>

#include "diagnostics/result.hpp"
#include "pellok/net_report.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_relay/qad_dialer.hpp"
#include "quic/config.hpp"
#include "quic/endpoint.hpp"

namespace pellok {

class QuicClient final : public pellok_relay::QadDialer {
 public:
  // The connect options of every address-discovery connection: `settings`' protocol and
  // transport figures, observed-address reports asked for, and the server's chain checked
  // with `tls`. Fails with tls::X509Errc::NoRootAnchors when `tls` has neither a trust nor a
  // verifier (QUIC cannot use such settings).
  static diagnostics::Result<std::shared_ptr<QuicClient>> create(const QadSettings& settings,
                                                                 const pellok_http::TlsClientConfig& tls);

  // Dials `server` with `server_name` as the TLS server name and completes the handshake.
  // Fails with the endpoint's error (quic::Errc::PeerRejected for a server whose chain or name
  // is refused) or quic::Errc::InvalidArgument for a name that is neither a DNS name nor an
  // address.
  runtime::Awaitable<diagnostics::Result<std::shared_ptr<pellok_relay::QadConnection>>> create_conn(
      SocketAddr server, std::string server_name) override;

  [[nodiscard]] const quic::ConnectOptions& options() const noexcept { return options_; }

 private:
  QuicClient(quic::Endpoint endpoint, quic::ConnectOptions options)
      : endpoint_(std::move(endpoint)), options_(std::move(options)) {}
  quic::Endpoint endpoint_;
  quic::ConnectOptions options_;
};

}  // namespace pellok
