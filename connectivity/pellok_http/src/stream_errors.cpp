/*
 * Gives stream failures their texts and sorts Boost error codes into them. TcpStream passes the
 * code of a failed operation to failure_of() where cancellation is possible and to io_error()
 * elsewhere, so its callers deal with StreamErrc and still find the system's error as the source.
 */
#include "pellok_http/stream_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/errors.hpp"

namespace pellok_http {

const diagnostics::ErrorDomain& error_domain(StreamErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "StreamError",
      {{StreamErrc::Io, "Io", "I/O error"},
       {StreamErrc::Closed, "Closed", "the stream is closed"},
       {StreamErrc::TlsHandshake, "TlsHandshake", "TLS handshake failed"},
       {StreamErrc::TlsVerification, "TlsVerification", "the server's certificate is not trusted"},
       {StreamErrc::TlsRecord, "TlsRecord", "TLS record error"},
       {StreamErrc::TruncatedTls, "TruncatedTls", "the peer closed the connection without a TLS close notification"},
       {StreamErrc::KeyingMaterial, "KeyingMaterial", "keying-material export failed"},
       {StreamErrc::TlsUnknownIssuer, "TlsUnknownIssuer",
        "the server's certificate is issued by an authority this computer does not trust"},
       {StreamErrc::TlsWrongName, "TlsWrongName", "the server's certificate is not valid for this name"}}};
  return domain;
}

diagnostics::Error io_error(const boost::system::error_code& ec) {
  return diagnostics::Error(StreamErrc::Io).with_detail(ec.message()).with_source(diagnostics::Error::from_error_code(ec));
}

// operation_aborted has two causes: this coroutine was cancelled, or the socket was closed under
// the operation. The coroutine's cancellation state tells them apart; the first leaves through
// throw_cancelled(), the second is reported as Closed.
Awaitable<diagnostics::Error> failure_of(boost::system::error_code ec) {
  if (ec == boost::asio::error::operation_aborted) {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) runtime::throw_cancelled();
    co_return diagnostics::Error(StreamErrc::Closed);
  }
  // The operation began after the socket had been closed.
  if (ec == boost::asio::error::bad_descriptor) co_return diagnostics::Error(StreamErrc::Closed);
  co_return io_error(ec);
}

}  // namespace pellok_http
