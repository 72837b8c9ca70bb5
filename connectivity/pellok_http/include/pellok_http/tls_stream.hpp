#pragma once
// TLS over another byte stream, on GnuTLS: the client side checks the server's X.509 chain and
// name (TLS 1.3 or 1.2, never resuming an earlier session); the server side presents a chain
// (test servers). GnuTLS reads and writes memory buffers that this stream moves to and from the
// stream underneath, so a cancelled read loses nothing and GnuTLS never touches a socket (no
// SIGPIPE either way). One reader and one writer may work at the same time.

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellok_http/byte_stream.hpp"
#include "pellok_http/ca_roots.hpp"
#include "runtime/semaphore.hpp"
#include "tls/x509.hpp"

namespace pellok_http {

class TlsStream final : public ByteStream {
 public:
  // Runs the client handshake over `inner` for `server` with `config`. Fails with
  // StreamErrc::TlsUnknownIssuer when the certificate leads to no trusted authority,
  // TlsWrongName when it is trusted but names another server, TlsVerification when it is not
  // trusted for another reason, TlsHandshake for any other handshake failure, Io or Closed when the stream underneath
  // fails; the stream underneath is closed then.
  static Awaitable<diagnostics::Result<std::unique_ptr<TlsStream>>> connect(std::unique_ptr<ByteStream> inner,
                                                                            const TlsClientConfig& config,
                                                                            const tls::ServerIdentity& server);
  // Runs the server handshake; `priority` as tls::configure_x509_server. `alpn`: protocols the
  // server accepts (empty: no ALPN).
  static Awaitable<diagnostics::Result<std::unique_ptr<TlsStream>>> accept(
      std::unique_ptr<ByteStream> inner, std::shared_ptr<const tls::X509ServerCredentials> credentials,
      const char* priority = nullptr, std::vector<std::string> alpn = {});

  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Reads decrypted bytes; 0 after the peer's close notification. A connection that ends
  // without one fails with StreamErrc::TruncatedTls.
  Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Awaitable<diagnostics::Result<void>> write_all(ConstBuffers buffers) override;
  // Takes all of `bytes` as records unless a write is in progress or records still wait (then
  // 0), and hands the stream underneath what it takes at once; the rest waits for write_all.
  diagnostics::Result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] bool write_pending() const override { return !out_.empty() || inner_->write_pending(); }
  // The stream underneath's: bytes of records, so it grows as they are taken.
  [[nodiscard]] std::optional<std::uint64_t> delivered() const override { return inner_->delivered(); }
  // The ciphertext buffers (and the stream underneath's), unless a write (or a reader sending
  // GnuTLS's answer) runs or records wait.
  std::size_t give_back_buffers() override;
  // Sends the close notification.
  Awaitable<diagnostics::Result<void>> shutdown() override;
  void close() override;
  [[nodiscard]] std::optional<Endpoint> local_endpoint() const override { return inner_->local_endpoint(); }

  // RFC 5705 keying material; StreamErrc::KeyingMaterial when GnuTLS refuses.
  [[nodiscard]] diagnostics::Result<std::vector<std::uint8_t>> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const;
  // GNUTLS_TLS1_3, GNUTLS_TLS1_2, ...
  [[nodiscard]] gnutls_protocol_t protocol_version() const;
  // The negotiated ALPN protocol, empty when none.
  [[nodiscard]] std::string alpn() const;
  // Whether the session resumed an earlier one (never, for clients of this module).
  [[nodiscard]] bool resumed() const;
  [[nodiscard]] std::string server_name() const;

 private:
  class Io;
  TlsStream(gnutls_session_t session, std::unique_ptr<ByteStream> inner);
  Awaitable<diagnostics::Result<void>> handshake();
  // Moves what GnuTLS wrote to the stream underneath; the caller holds write_lock_.
  Awaitable<diagnostics::Result<void>> flush_locked();
  // Reads more ciphertext for GnuTLS; 0 at the end of the stream underneath.
  Awaitable<diagnostics::Result<std::size_t>> fill();
  diagnostics::Error record_error(int rc) const;

  static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t size);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int ms);
  static int verify(gnutls_session_t session);

  gnutls_session_t session_;
  std::unique_ptr<ByteStream> inner_;
  // Ciphertext read and not yet taken by GnuTLS: in_[in_begin_, in_end_).
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  // Ciphertext GnuTLS wrote and nobody has sent yet; `sending_` is the part being sent. Their
  // capacity stays from write to write, until give_back_buffers().
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> sending_;
  runtime::AsyncMutex write_lock_;
  std::optional<diagnostics::Error> broken_;  // a failed write: nothing more can be sent
  bool eof_ = false;                          // the stream underneath ended
  // Client: the server's identity, checked against the trust or by a custom verifier, and the
  // status of the last check against the trust.
  std::shared_ptr<const tls::X509Trust> trust_;
  const ServerCertVerifier* verifier_ = nullptr;
  tls::ServerIdentity server_;
  unsigned verify_status_ = 0;
};

}  // namespace pellok_http
