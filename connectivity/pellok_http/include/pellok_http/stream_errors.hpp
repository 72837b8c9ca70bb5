#pragma once
// Failures of the byte streams and TLS of this module.

#include <boost/system/error_code.hpp>

#include "diagnostics/error.hpp"
#include "runtime/task.hpp"

namespace pellok_http {

using runtime::Awaitable;

enum class StreamErrc {
  Io = 1,             // the system refused a read or write; the error's source says why
  Closed,             // the stream was closed, or its sending side shut down
  TlsHandshake,       // the TLS handshake failed; the detail says how
  TlsVerification,    // the server's certificate is not trusted (expired, revoked, ...); the detail says why
  TlsRecord,          // a TLS record could not be read or written
  TruncatedTls,       // the peer ended the connection without its TLS close notification
  KeyingMaterial,     // keying-material export failed
  TlsUnknownIssuer,   // the server's certificate leads to no authority this client trusts
  TlsWrongName,       // the server's certificate is trusted but names another server
};
const diagnostics::ErrorDomain& error_domain(StreamErrc) noexcept;

// An I/O failure of the system: Io, caused by the system's error code (and its text as the detail).
[[nodiscard]] diagnostics::Error io_error(const boost::system::error_code& ec);

// What an operation that ended with `ec` reports: the cancellation error is thrown when the
// calling coroutine was cancelled; operation_aborted without a cancellation (the stream was
// closed meanwhile) is Closed; anything else io_error().
Awaitable<diagnostics::Error> failure_of(boost::system::error_code ec);

}  // namespace pellok_http
