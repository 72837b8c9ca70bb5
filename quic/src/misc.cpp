// Errors, addresses, the identity's key, the default signer and the system clock.

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sodium.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core.hpp"

namespace quic {

// The switch has no default, so a compiler can warn when a new ErrorKind lacks a text; the last
// return serves values outside the enumeration.
std::string_view message(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
      return "invalid argument";
    case ErrorKind::EndpointClosed:
      return "the endpoint is closed";
    case ErrorKind::Socket:
      return "socket error";
    case ErrorKind::Tls:
      return "TLS handshake failed";
    case ErrorKind::PeerRejected:
      return "the peer's identity was rejected";
    case ErrorKind::AlpnMismatch:
      return "no application protocol in common";
    case ErrorKind::Refused:
      return "the connection was refused";
    case ErrorKind::VersionMismatch:
      return "no QUIC version in common";
    case ErrorKind::TransportError:
      return "the connection was closed with a transport error";
    case ErrorKind::ApplicationClosed:
      return "the connection was closed by the peer";
    case ErrorKind::LocallyClosed:
      return "the connection was closed locally";
    case ErrorKind::TimedOut:
      return "the connection timed out";
    case ErrorKind::Reset:
      return "the connection was reset by the peer";
    case ErrorKind::StreamReset:
      return "the stream was reset by the peer";
    case ErrorKind::StreamStopped:
      return "the peer stopped the stream";
    case ErrorKind::StreamClosed:
      return "the stream is closed";
    case ErrorKind::FinishedEarly:
      return "the stream ended early";
    case ErrorKind::DatagramTooLarge:
      return "the datagram is too large";
    case ErrorKind::DatagramsUnsupported:
      return "the peer does not accept datagrams";
    case ErrorKind::Internal:
      return "internal error";
  }
  return "unknown error";
}

std::string Error::to_string() const {
  std::string out(message(kind));
  // Only these four kinds show a code. ApplicationClosed with code 7 and reason bye ends in (code
  // 7, reason "bye"). A detail, when there is one, follows after a colon for any kind.
  if (kind == ErrorKind::ApplicationClosed || kind == ErrorKind::TransportError ||
      kind == ErrorKind::StreamReset || kind == ErrorKind::StreamStopped) {
    out += " (code " + std::to_string(code);
    if (!reason.empty()) out += ", reason \"" + reason + "\"";
    out += ")";
  }
  if (!detail.empty()) out += ": " + detail;
  return out;
}

// IPv4 becomes its mapped IPv6 form with the same port and IPv6 passes through, so the result
// always fits the sockaddr_in6 length fill_sockaddr reports.
Address to_ipv6(const Address& address) {
  if (address.address().is_v6()) return address;
  return Address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.address().to_v4()),
                 address.port());
}

// Undoes to_ipv6: only a mapped IPv6 address changes, so both forms of one IPv4 address compare
// equal afterwards.
Address unmap(const Address& address) {
  if (address.address().is_v6() && address.address().to_v6().is_v4_mapped()) {
    return Address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.address().to_v6()),
                   address.port());
  }
  return address;
}

std::array<std::uint8_t, 32> Identity::public_key() const {
  // Returns 1 when the library is already running, so calling it each time is fine and only a
  // negative value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_key.data());
  // Only the public key is wanted, but the call also fills sk, which holds the seed;
  // sodium_memzero is a wipe the compiler will not remove.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

namespace {
// SubjectPublicKeyInfo of an Ed25519 key: SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING }.
constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
}  // namespace

// An Ed25519 key has one fixed length, so the DER header is constant and the result is 12 + 32 =
// 44 bytes.
std::vector<std::uint8_t> ed25519_spki_der(std::span<const std::uint8_t, 32> public_key) {
  std::vector<std::uint8_t> der(kEd25519SpkiPrefix.size() + 32);
  std::memcpy(der.data(), kEd25519SpkiPrefix.data(), kEd25519SpkiPrefix.size());
  std::memcpy(der.data() + kEd25519SpkiPrefix.size(), public_key.data(), 32);
  return der;
}

std::optional<std::array<std::uint8_t, 32>> ed25519_from_spki_der(std::span<const std::uint8_t> der) {
  // Checked first so that the comparison and the copy stay inside der. Only the exact form
  // ed25519_spki_der writes is accepted; a key of another algorithm gives nullopt.
  if (der.size() != kEd25519SpkiPrefix.size() + 32) return std::nullopt;
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der.begin())) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), der.data() + kEd25519SpkiPrefix.size(), 32);
  return key;
}

namespace {
// HMAC-SHA256 under a random key made with the object, so signatures can no longer be verified
// once their signer is gone.
class HmacSigner final : public KeyedSigner {
 public:
  HmacSigner() {
    if (gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size()) != 0) throw std::runtime_error("no random key");
  }
  // A plain memset on an object about to die may be optimized away; gnutls_memset is not.
  ~HmacSigner() override { gnutls_memset(key_.data(), 0, key_.size()); }
  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const override {
    std::array<std::uint8_t, 32> mac{};
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), data.data(), data.size(), mac.data());
    std::memcpy(out.data(), mac.data(), std::min(out.size(), mac.size()));
  }
  std::size_t signature_length() const override { return 32; }
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const override {
    if (signature.size() != 32) return false;
    std::array<std::uint8_t, 32> mac{};
    sign(data, mac);
    // Constant-time, unlike memcmp, so timing does not show where a wrong signature first differs.
    return sodium_memcmp(mac.data(), signature.data(), 32) == 0;
  }

 private:
  std::array<std::uint8_t, 32> key_{};
};
}  // namespace

std::shared_ptr<KeyedSigner> make_random_hmac_signer() {
  return std::make_shared<HmacSigner>();
}

}  // namespace quic

namespace quic::detail {

void Timer::schedule(std::uint64_t deadline_ns, std::function<void()> fn) {
  // One wait at a time: an earlier one is called off first. Two guards stop a stale callback. The
  // signal aborts a wait still pending, and the generation number catches a handler already queued
  // with success. If the counter stood at 4, cancel makes it 5 and gen becomes 6; any later cancel
  // or schedule moves it on, and the handler returns without running fn.
  cancel();
  auto gen = ++*generation_;
  signal_ = std::make_shared<boost::asio::cancellation_signal>();
  // The wait holds `armed`; once the wait is over (run or destroyed unrun, as when its
  // executor shuts down) there is nothing left to cancel.
  auto armed = std::make_shared<int>(0);
  armed_ = armed;
  std::weak_ptr<std::uint64_t> current = generation_;
  // The clamp keeps huge deadlines in the far future: UINT64_MAX cast straight to a signed value
  // would be -1, a time already past.
  auto deadline = runtime::Instant(runtime::Duration(static_cast<std::int64_t>(
      std::min<std::uint64_t>(deadline_ns, static_cast<std::uint64_t>(INT64_MAX)))));
  clock_.async_wait_until(
      ex_, deadline,
      boost::asio::bind_cancellation_slot(
          signal_->slot(), boost::asio::bind_executor(
                               ex_, [current, gen, fn = std::move(fn), armed](boost::system::error_code ec) {
                                 auto g = current.lock();
                                 if (ec || !g || *g != gen) return;
                                 fn();
                               })));
}

void Timer::cancel() {
  ++*generation_;
  auto signal = std::move(signal_);
  signal_.reset();
  if (auto armed = armed_.lock(); armed && signal) signal->emit(boost::asio::cancellation_type::all);
  armed_.reset();
}

// The expiry is the clock's last instant, so in practice a wait lasts until notify cancels it or
// the waiting coroutine is cancelled.
Event::Event(const boost::asio::any_io_executor& ex)
    : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

void Event::notify() {
  // Wakes the waits pending now and leaves no trace: a notify with nobody waiting is lost, so a
  // waiter must check its condition before it waits.
  timer_.cancel();
}

boost::asio::awaitable<void> Event::wait() {
  boost::system::error_code ec;
  co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // A notify and a cancelled coroutine both end the wait with operation_aborted, so ec cannot tell
  // them apart; the cancellation state can.
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

std::string cid_key(std::span<const std::uint8_t> cid) {
  return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
}

// On return out points into ss, so ss must outlive every use of out.
void fill_sockaddr(const Address& a, sockaddr_storage& ss, ngtcp2_addr& out) {
  auto v6 = to_ipv6(a);
  std::memset(&ss, 0, sizeof ss);
  std::memcpy(&ss, v6.data(), v6.size());
  out.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ss);
  out.addrlen = static_cast<ngtcp2_socklen>(sizeof(sockaddr_in6));
}

Result<gnutls_certificate_credentials_t> load_credentials(const Identity& identity) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0)
    return Error{ErrorKind::Tls, "no memory for credentials"};
  auto pk = identity.public_key();
  gnutls_datum_t x{pk.data(), 32};
  gnutls_datum_t k{const_cast<std::uint8_t*>(identity.secret_key.data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_pcert_st pcert{};
  // Each step runs only if all before it succeeded, so rv keeps the first failure for the cleanup.
  int rv = gnutls_privkey_init(&priv);
  if (rv == 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv == 0) rv = gnutls_pubkey_init(&pub);
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv == 0) rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  if (rv == 0) {
    // Cleared so that the cleanup below does not free a key the pcert holds.
    pub = nullptr;  // owned by the pcert now
    rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  }
  if (rv != 0) {
    std::string why = gnutls_strerror(rv);
    if (pub) gnutls_pubkey_deinit(pub);
    if (priv) gnutls_privkey_deinit(priv);
    gnutls_certificate_free_credentials(cred);
    return Error{ErrorKind::Tls, "cannot load the Ed25519 identity: " + why};
  }
  // The credentials own the key and the pcert contents now.
  return cred;
}

std::string tls_alert_name(int alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS gives null for a number it has no name for; 200 would then read as "alert 200".
  return name ? name : "alert " + std::to_string(alert);
}

}  // namespace quic::detail
