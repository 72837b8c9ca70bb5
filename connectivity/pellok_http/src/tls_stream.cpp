/*
 * Runs a TLS session over another ByteStream, as client or server, while keeping GnuTLS itself
 * away from the network. Its callbacks only copy: push() appends ciphertext to out_, pull() takes
 * it from in_. The coroutines do the waiting: fill() reads from inner_ into in_, flush_locked()
 * sends out_. connect() and accept() hand out a stream only after handshake() has succeeded.
 * Writers take turns through write_lock_, and a failed send stays in broken_, which later writes
 * return.
 */
#include "pellok_http/tls_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pellok_http/stream_errors.hpp"
#include "tls/gnutls_error.hpp"

namespace pellok_http {

namespace {

// Room for ciphertext read ahead: a few full TLS records.
constexpr std::size_t kInCapacity = 64 * 1024;

diagnostics::Error gnutls_failure(StreamErrc code, int rc, std::string_view call) {
  return diagnostics::Error(code).with_field("call", std::string(call)).with_detail(
      std::string(call) + ": " + gnutls_strerror(rc));
}

}  // namespace

// Takes over the session. The callbacks get this as a raw pointer, so the object must keep its
// address; connect() and accept() therefore create it on the heap.
TlsStream::TlsStream(gnutls_session_t session, std::unique_ptr<ByteStream> inner)
    : session_(session), inner_(std::move(inner)), in_(new std::uint8_t[kInCapacity]) {
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &TlsStream::push);
  gnutls_transport_set_pull_function(session_, &TlsStream::pull);
  gnutls_transport_set_pull_timeout_function(session_, &TlsStream::pull_timeout);
  gnutls_session_set_ptr(session_, this);
  // Callers bound the whole exchange; GnuTLS keeps no clock of its own here.
  gnutls_handshake_set_timeout(session_, 0);
}

// Freeing the session sends nothing. A peer that should see a proper end needs shutdown() first.
TlsStream::~TlsStream() {
  gnutls_deinit(session_);
}

// Accepts everything, so GnuTLS does not meet a full transport and a send is not left half done.
// The bytes wait in out_ until flush_locked() runs.
ssize_t TlsStream::push(gnutls_transport_ptr_t self, const void* data, std::size_t size) {
  auto* s = static_cast<TlsStream*>(self);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  s->out_.insert(s->out_.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

// Three answers: bytes when there are some, 0 once the inner stream has ended and in_ is used up,
// and -1 with EAGAIN when more must be read first. GnuTLS then returns GNUTLS_E_AGAIN, and the
// calling coroutine runs fill().
ssize_t TlsStream::pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
  auto* s = static_cast<TlsStream*>(self);
  const std::size_t available = s->in_end_ - s->in_begin_;
  if (available == 0) {
    if (s->eof_) return 0;
    gnutls_transport_set_errno(s->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(size, available);
  std::memcpy(data, s->in_.get() + s->in_begin_, n);
  s->in_begin_ += n;
  return static_cast<ssize_t>(n);
}

// Answers at once instead of waiting, since waiting is left to the coroutines. The end of the
// stream counts as readable, because pull() can then return 0.
int TlsStream::pull_timeout(gnutls_transport_ptr_t self, unsigned int) {
  const auto* s = static_cast<TlsStream*>(self);
  return (s->in_end_ > s->in_begin_ || s->eof_) ? 1 : 0;
}

// GnuTLS calls this during the handshake, and a result other than 0 ends it. A trust takes
// precedence; the verifier is asked only without one, and with neither the server is refused.
int TlsStream::verify(gnutls_session_t session) {
  auto* s = static_cast<TlsStream*>(gnutls_session_get_ptr(session));
  if (s == nullptr) return -1;
  if (s->trust_ != nullptr) {
    const auto status = tls::verify_x509_server(session, *s->trust_, s->server_);
    if (!status) return GNUTLS_E_CERTIFICATE_ERROR;
    // Kept so that handshake() can tell an unknown issuer from a wrong name; the return value
    // alone does not say which.
    s->verify_status_ = *status;
    return *status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  if (s->verifier_ == nullptr) return -1;
  const auto chain = tls::peer_x509_chain(session);
  // A server that showed no certificate is refused here, before the verifier is asked.
  if (chain.empty()) return -1;
  return (*s->verifier_)(chain, s->server_) ? 0 : -1;
}

// Takes over inner and closes it whenever it returns an error, so another attempt needs a new
// connection.
Awaitable<diagnostics::Result<std::unique_ptr<TlsStream>>> TlsStream::connect(std::unique_ptr<ByteStream> inner,
                                                                              const TlsClientConfig& config,
                                                                              const tls::ServerIdentity& server) {
  // Without credentials, or with nothing to judge the server by, the connection is refused before
  // a byte is sent.
  if (!config.credentials() || (!config.trust() && config.verifier() == nullptr)) {
    inner->close();
    co_return diagnostics::Error(tls::X509Errc::NoRootAnchors);
  }
  gnutls_session_t session = nullptr;
  // Non-blocking mode fits callbacks that answer EAGAIN, NO_SIGNAL keeps a broken connection from
  // raising SIGPIPE, and NO_TICKETS turns session tickets off.
  if (int rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL | GNUTLS_NO_TICKETS);
      rc < 0) {
    inner->close();
    co_return gnutls_failure(StreamErrc::TlsHandshake, rc, "gnutls_init");
  }
  // From here the stream owns both session and inner, and its destructor frees the session.
  // Earlier failures have to close inner themselves.
  std::unique_ptr<TlsStream> stream(new TlsStream(session, std::move(inner)));
  // verify() reads the server name, trust and verifier, so all three must be set before the
  // handshake starts.
  stream->server_ = server;
  if (auto r = tls::configure_x509_client(session, *config.credentials(), server); !r) {
    stream->close();
    co_return std::move(r).error();
  }
  // The chain against the trust and the end certificate against the name, or the custom verifier.
  stream->trust_ = config.trust();
  stream->verifier_ = config.verifier();
  gnutls_session_set_verify_function(session, &TlsStream::verify);
  if (!config.alpn_protocols().empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : config.alpn_protocols()) {
      // gnutls_datum_t has no const pointer, hence the cast. The entries point into the
      // configuration's strings.
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    if (int rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), 0); rc < 0) {
      stream->close();
      co_return gnutls_failure(StreamErrc::TlsHandshake, rc, "gnutls_alpn_set_protocols");
    }
  }
  if (auto r = co_await stream->handshake(); !r) {
    stream->close();
    co_return std::move(r).error();
  }
  co_return std::move(stream);
}

// The server's counterpart of connect(), with the same ownership: inner is closed whenever an
// error is returned. verify() is not installed here.
Awaitable<diagnostics::Result<std::unique_ptr<TlsStream>>> TlsStream::accept(
    std::unique_ptr<ByteStream> inner, std::shared_ptr<const tls::X509ServerCredentials> credentials,
    const char* priority, std::vector<std::string> alpn) {
  gnutls_session_t session = nullptr;
  if (int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL); rc < 0) {
    inner->close();
    co_return gnutls_failure(StreamErrc::TlsHandshake, rc, "gnutls_init");
  }
  std::unique_ptr<TlsStream> stream(new TlsStream(session, std::move(inner)));
  if (auto r = tls::configure_x509_server(session, *credentials, priority); !r) {
    stream->close();
    co_return std::move(r).error();
  }
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    // The server's order decides: with "h2" before "http/1.1" in alpn, a client that offers both
    // gets "h2", whichever it lists first.
    gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                              GNUTLS_ALPN_SERVER_PRECEDENCE);
  }
  auto r = co_await stream->handshake();
  if (!r) {
    stream->close();
    co_return std::move(r).error();
  }
  co_return std::move(stream);
}

// Alternates between one GnuTLS step and the network until the step reports success. Nothing here
// limits the time; that is up to the caller.
Awaitable<diagnostics::Result<void>> TlsStream::handshake() {
  for (;;) {
    const int rc = gnutls_handshake(session_);
    // Output is sent before the result is examined. On success out_ may still hold our last
    // handshake message, and on GNUTLS_E_AGAIN the peer may be waiting for it; reading first would
    // leave both sides waiting.
    if (!out_.empty()) {
      auto guard = co_await write_lock_.lock();
      if (auto w = co_await flush_locked(); !w) co_return std::move(w).error();
    }
    if (rc == GNUTLS_E_SUCCESS) co_return diagnostics::Result<void>{};
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      auto n = co_await fill();
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return diagnostics::Error(StreamErrc::TlsHandshake).with_detail("the peer closed the connection");
      continue;
    }
    // Not fatal, such as a warning alert: the handshake simply goes on.
    if (!gnutls_error_is_fatal(rc)) continue;
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || rc == GNUTLS_E_CERTIFICATE_ERROR) {
      std::string why = gnutls_strerror(rc);
      // Zero when no trust check set it, for example after a custom verifier refused. The general
      // GnuTLS text and TlsVerification are used then.
      const unsigned status = verify_status_;
      gnutls_datum_t text{};
      if (status != 0 && gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
        why.assign(reinterpret_cast<const char*>(text.data), text.size);
        // GnuTLS allocated the text, so its own function has to free it.
        gnutls_free(text.data);
      }
      // The issuer first: until the authority is trusted, nothing else about the certificate counts.
      const auto errc = (status & GNUTLS_CERT_SIGNER_NOT_FOUND) != 0  ? StreamErrc::TlsUnknownIssuer
                        : (status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0 ? StreamErrc::TlsWrongName
                                                                       : StreamErrc::TlsVerification;
      co_return diagnostics::Error(errc).with_detail(why);
    }
    std::string detail = gnutls_strerror(rc);
    // The alert is looked up only for this code, as only then did the peer's alert cause the
    // failure.
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      detail += " (" + tls::alert_name(static_cast<int>(gnutls_alert_get(session_))) + ")";
    }
    co_return diagnostics::Error(StreamErrc::TlsHandshake).with_detail(detail);
  }
}

// Makes room in in_ and reads once from inner_. Returns the bytes read, or 0 at the end. With
// begin at 50000 and end at 60000 only 5536 bytes are free, less than 16 KiB, so the 10000 unread
// bytes move to the front and 55536 become free.
Awaitable<diagnostics::Result<std::size_t>> TlsStream::fill() {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0 && kInCapacity - in_end_ < 16 * 1024) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  // Returning early also avoids a read into an empty span, whose zero bytes would look like the
  // end of the stream. The 1 only means that there is data.
  if (in_end_ == kInCapacity) co_return std::size_t{1};  // GnuTLS has enough to go on
  auto n = co_await inner_->read_some(std::span<std::uint8_t>(in_.get() + in_end_, kInCapacity - in_end_));
  if (!n) co_return std::move(n).error();
  // From now on pull() returns 0 as soon as the bytes still held are used up.
  if (*n == 0) eof_ = true;
  in_end_ += *n;
  co_return *n;
}

// The caller must hold write_lock_. A reader can add ciphertext to out_ while the write below
// waits, so the bytes are first swapped into sending_, which nothing else changes; the loop then
// picks up what was added.
Awaitable<diagnostics::Result<void>> TlsStream::flush_locked() {
  while (!out_.empty()) {
    if (broken_) co_return *broken_;
    sending_.swap(out_);
    out_.clear();
    bool finished = false;
    try {
      auto w = co_await inner_->write_one(sending_);
      // Tells an exception from the write itself, such as a cancellation, from one thrown after
      // the write had ended.
      finished = true;
      if (!w) {
        broken_ = w.error();
        co_return std::move(w).error();
      }
    } catch (...) {
      // Some of a record may have gone out: nothing more can be sent on this stream.
      if (!finished) broken_ = diagnostics::Error(StreamErrc::Closed);
      throw;
    }
    sending_.clear();
  }
  if (inner_->write_pending()) {
    // What the stream underneath took without sending yet (a stream of the same kind).
    if (auto w = co_await inner_->write_all({}); !w) {
      broken_ = w.error();
      co_return std::move(w).error();
    }
  }
  co_return diagnostics::Result<void>{};
}

diagnostics::Error TlsStream::record_error(int rc) const {
  std::string detail = gnutls_strerror(rc);
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    detail += " (" + tls::alert_name(static_cast<int>(gnutls_alert_get(session_))) + ")";
  }
  return diagnostics::Error(StreamErrc::TlsRecord).with_detail(detail);
}

// Returns plaintext, calling fill() whenever GnuTLS needs more ciphertext. Zero bytes mean the
// peer's close notification; a connection that ends without one gives TruncatedTls, so a cut can
// be told from a proper end.
Awaitable<diagnostics::Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t r = gnutls_record_recv(session_, buffer.data(), buffer.size());
    if (!out_.empty()) {
      // GnuTLS answered something (a key update, an alert); a writer in progress sends it
      // along with its own records, otherwise it goes now.
      if (auto guard = write_lock_.try_lock()) {
        // Reached only when no writer holds the lock. Waiting for the lock instead would hold up
        // reading behind a slow write.
        if (auto w = co_await flush_locked(); !w) co_return std::move(w).error();
      }
    }
    if (r > 0) co_return static_cast<std::size_t>(r);
    if (r == 0) co_return std::size_t{0};
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      // GnuTLS wants more although the inner stream has ended, so the rest of a record can no
      // longer arrive.
      if (eof_) co_return diagnostics::Error(StreamErrc::TruncatedTls);
      auto n = co_await fill();
      if (!n) co_return std::move(n).error();
      // Also after a read of zero bytes: the next round lets GnuTLS meet the end through pull()
      // and judge it.
      continue;
    }
    if (r == GNUTLS_E_PREMATURE_TERMINATION) co_return diagnostics::Error(StreamErrc::TruncatedTls);
    if (r == GNUTLS_E_REHANDSHAKE || !gnutls_error_is_fatal(static_cast<int>(r))) {
      // A renegotiation request is declined by not answering it; warnings are skipped.
      continue;
    }
    co_return record_error(static_cast<int>(r));
  }
}

// Encrypts all buffers into out_ and then sends them under the same lock, so records of two
// writers do not mix. Empty buffers just flush what is waiting.
Awaitable<diagnostics::Result<void>> TlsStream::write_all(ConstBuffers buffers) {
  auto guard = co_await write_lock_.lock();
  if (broken_) co_return *broken_;
  // Corked, several buffers become as few records as their size allows; one buffer is cut
  // into full records as it is, without GnuTLS copying it into its cork buffer first.
  const bool corked = buffers.size() > 1;
  if (corked) gnutls_record_cork(session_);
  for (const auto& b : buffers) {
    std::size_t done = 0;
    while (done < b.size()) {
      // One call may take less than it is given: at a record limit of 16384, a single buffer of
      // 40000 bytes goes in as 16384, 16384 and 7232.
      const ssize_t r = gnutls_record_send(session_, b.data() + done, b.size() - done);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r < 0) {
        // Part of the data may already be encrypted, so the stream takes no further writes after
        // this.
        broken_ = record_error(static_cast<int>(r));
        co_return *broken_;
      }
      done += static_cast<std::size_t>(r);
    }
  }
  while (corked) {
    // Turns the corked data into records in out_. Without the wait flag GnuTLS may hand back
    // GNUTLS_E_AGAIN, which is why this repeats.
    const int rc = gnutls_record_uncork(session_, 0);
    if (rc >= 0) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
    broken_ = record_error(rc);
    co_return *broken_;
  }
  co_return co_await flush_locked();
}

// Takes all the bytes or none, without waiting. Zero means that another writer holds the lock or
// earlier output is still waiting, and the caller keeps its bytes.
diagnostics::Result<std::size_t> TlsStream::try_write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::size_t{0};
  auto guard = write_lock_.try_lock();
  if (!guard) return std::size_t{0};
  if (broken_) return *broken_;
  if (write_pending()) return std::size_t{0};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = gnutls_record_send(session_, bytes.data() + done, bytes.size() - done);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r < 0) {
      broken_ = record_error(static_cast<int>(r));
      return *broken_;
    }
    done += static_cast<std::size_t>(r);
  }
  // Once encrypted, records cannot be taken back. If 1000 bytes are encrypted and the inner stream
  // accepts only part of the result, 1000 is still returned; the rest stays in out_ until a later
  // write_all() or shutdown() sends it.
  auto sent = inner_->try_write(out_);
  if (!sent) {
    broken_ = std::move(sent).error();
    return *broken_;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(*sent));
  return done;
}

// Frees the send buffers of an idle stream and of those beneath it, and returns the bytes
// released. While a write is running or output waits it returns 0 and frees nothing.
std::size_t TlsStream::give_back_buffers() {
  auto guard = write_lock_.try_lock();
  if (!guard || !out_.empty() || !sending_.empty()) return 0;
  const std::size_t freed = out_.capacity() + sending_.capacity();
  // Swapping with an empty vector releases the memory; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(out_);
  std::vector<std::uint8_t>().swap(sending_);
  return freed + inner_->give_back_buffers();
}

// Ends the sending direction of the TLS session only: inner_ stays open, and reading can go on
// until the peer's own notification.
Awaitable<diagnostics::Result<void>> TlsStream::shutdown() {
  auto guard = co_await write_lock_.lock();
  if (broken_) co_return *broken_;
  // The close notification alone: GnuTLS does not wait for the peer's with SHUT_WR.
  for (int attempts = 0; attempts < 4; ++attempts) {
    // Four attempts bound the loop. The notification lands in out_ like other output, so the flush
    // below is what sends it.
    const int rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) break;
  }
  co_return co_await flush_locked();
}

// Sends no close notification; without shutdown() beforehand the peer sees a truncated stream.
void TlsStream::close() {
  inner_->close();
}

// Both ends derive the same bytes from the same label, context and length, without sending them.
// Needs a finished handshake.
diagnostics::Result<std::vector<std::uint8_t>> TlsStream::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  const int rc = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                    reinterpret_cast<const char*>(context.data()), length,
                                    reinterpret_cast<char*>(out.data()));
  if (rc < 0) return gnutls_failure(StreamErrc::KeyingMaterial, rc, "gnutls_prf_rfc5705");
  return out;
}

gnutls_protocol_t TlsStream::protocol_version() const {
  return gnutls_protocol_get_version(session_);
}

// Empty when the two sides agreed on no protocol.
std::string TlsStream::alpn() const {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session_, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

bool TlsStream::resumed() const {
  return gnutls_session_is_resumed(session_) != 0;
}

// On a server, the name the client asked for. Empty when it sent none or when the name does not
// fit into 256 bytes.
std::string TlsStream::server_name() const {
  char name[256];
  std::size_t size = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(session_, name, &size, &type, 0) < 0) return {};
  return std::string(name, size);
}

}  // namespace pellok_http
