/*
 * Checks the TLS identity layer, in which an Ed25519 public key takes the place of a certificate
 * and the server name spells the expected key. The first tests call the verifiers directly with
 * encoded keys and names. The later ones run real GnuTLS handshakes over a loopback TCP
 * connection, the server on its own thread and the client on the test's thread. Each end records
 * its return code, and the results are read only after the server thread has been joined. Keys
 * come from fixed seeds, so each run uses the same identities.
 */
#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cctype>
#include <thread>

#include "tls.hpp"

namespace pellok::tls {
namespace {

// The same fill byte gives the same key pair, so tests can rebuild a key from its number instead
// of passing it around.
SecretKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

// Encodes y = 1, the curve's neutral element. It is a valid point, so from_bytes accepts it, and
// refusing it is left to the verifiers.
PublicKey identity_key() {
  std::array<std::uint8_t, 32> b{};
  b[0] = 1;
  return *PublicKey::from_bytes(b);
}

TEST(TlsIdentity, SpkiAndServerName) {
  const auto zero = *PublicKey::from_bytes(std::array<std::uint8_t, 32>{});  // y = 0 is a curve point
  const auto der = public_key_spki_der(zero);
  const std::array<std::uint8_t, 12> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), der.begin()));
  // The 12 header bytes are followed by the raw key, 44 bytes in all. An all-zero key makes a
  // stray header byte in the tail visible.
  EXPECT_TRUE(std::all_of(der.begin() + 12, der.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(*public_key_from_spki(der), zero);

  const auto key = key_from(7).public_key();
  const auto name = server_name(key);
  // A 32-byte key is 256 bits. At 5 bits a character that takes 51.2, so 52 characters, without
  // padding.
  EXPECT_EQ(name.size(), 52u + std::string(".pellok.invalid").size());
  EXPECT_EQ(name.substr(0, 52), key.to_base32hex());
}

TEST(TlsIdentity, ServerVerifierTable) {
  const auto key = key_from(7).public_key();
  const auto other = key_from(8).public_key();
  const auto spki = public_key_spki_der(key);
  const auto name = server_name(key);
  // The same key in capitals. Names are matched by exact case, so this must fail although base32
  // text itself could be read either way.
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* what;
    std::string name;
    std::size_t intermediates;
    // Empty means that the certificate must be accepted.
    std::optional<VerifyErrc> error;
  };
  // The key presented is the same in each row; only the name and the number of intermediates
  // change. Names that are not one 52-character label under the expected suffix fail as names,
  // addresses fail by their type, and a well-formed name of a different key fails as an unknown
  // issuer.
  const Case cases[] = {
      {"the named key", name, 0, std::nullopt},
      {"another key's name", server_name(other), 0, VerifyErrc::UnknownIssuer},
      {"upper-case name", upper, 0, VerifyErrc::NotValidForName},
      {"fourth label", "x." + name, 0, VerifyErrc::NotValidForName},
      {"51-character label", name.substr(1), 0, VerifyErrc::NotValidForName},
      {"53-character label", "0" + name, 0, VerifyErrc::NotValidForName},
      {"wrong second label", key.to_base32hex() + ".other.invalid", 0, VerifyErrc::NotValidForName},
      {"IPv4 address", "127.0.0.1", 0, VerifyErrc::UnsupportedNameType},
      {"IPv6 address", "::1", 0, VerifyErrc::UnsupportedNameType},
      {"with an intermediate", name, 1, VerifyErrc::UnknownIssuer},
      {"small-order key named", server_name(identity_key()), 0, VerifyErrc::UnknownIssuer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = ServerCertificateVerifier{}.verify_server_cert(spki, c.intermediates, c.name);
    // An ASSERT, because the error may be read below only if the result really is one.
    ASSERT_EQ(static_cast<bool>(r), !c.error.has_value());
    if (c.error) {
      EXPECT_TRUE(r.error().is(*c.error)) << r.error().to_string();
    }
  }
  // Here the small-order key is both presented and named. The name therefore matches, and the
  // key's own check has to refuse it; in the table the presented key was another one, so the
  // mismatch came first.
  const auto small_spki = public_key_spki_der(identity_key());
  const auto r = ServerCertificateVerifier{}.verify_server_cert(small_spki, 0, server_name(identity_key()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(VerifyErrc::SmallOrderKey));
}

TEST(TlsIdentity, ClientVerifierAndSignatureCheck) {
  const auto sk = key_from(9);
  const auto spki = public_key_spki_der(sk.public_key());
  // A client has no name to match, so its key needs only the right form, no intermediates and an
  // order that is not small. The three refusals below break one of these each, the last by cutting
  // the 44-byte encoding to 43.
  EXPECT_TRUE(ClientCertificateVerifier{}.verify_client_cert(spki, 0));
  EXPECT_FALSE(ClientCertificateVerifier{}.verify_client_cert(spki, 1));
  EXPECT_FALSE(ClientCertificateVerifier{}.verify_client_cert(public_key_spki_der(identity_key()), 0));
  EXPECT_FALSE(ClientCertificateVerifier{}.verify_client_cert(std::span(spki).first(43), 0));

  const std::vector<std::uint8_t> msg = {1, 2, 3};
  const auto sig = PellokSecretKey(sk).sign(msg);
  EXPECT_TRUE(Ed25519Verifier::verify(sk.public_key().bytes(), msg, sig));
  // Short keys and short signatures must give false, not a read past the end of the span.
  EXPECT_FALSE(Ed25519Verifier::verify(std::span(sk.public_key().bytes()).first(31), msg, sig));
  EXPECT_FALSE(Ed25519Verifier::verify(sk.public_key().bytes(), msg, std::span(sig).first(63)));
  // The right length but not a curve point, so this has to fail when the key is decoded and not at
  // a length check.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  EXPECT_FALSE(Ed25519Verifier::verify(not_a_point, msg, sig));
  // The debug text must name the type without printing key bytes.
  EXPECT_EQ(PellokSecretKey(sk).debug(), "PellokSecretKey { key: SecretKey(..) }");
}

// One handshake over a loopback TCP connection; both ends time out after a few seconds.
struct HandshakeResult {
  // GnuTLS return codes: 0 is a finished handshake, a negative value an error.
  int client_rc = 0;
  int server_rc = 0;
  // Set only if that end finished its handshake and could read the other's key.
  std::optional<PublicKey> client_saw;
  std::optional<PublicKey> server_saw;
};

void set_timeouts(int fd) {
  // A peer that refuses the handshake closes its end; writing to it must fail, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Five seconds for each blocking read or write. Without a limit, a peer that stops answering
  // would hang the test and the join of its thread.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Repeats the handshake while GnuTLS reports errors that are not fatal, such as an interrupted
// call, and returns the last code. A negative result after 100 attempts counts as a failure like a
// fatal one.
int run_handshake(gnutls_session_t session) {
  int rc = 0;
  for (int attempts = 0; attempts < 100; ++attempts) {
    rc = gnutls_handshake(session);
    if (rc >= 0 || gnutls_error_is_fatal(rc)) break;
  }
  if (rc < 0) gnutls_bye(session, GNUTLS_SHUT_RDWR);  // lets the other side see the failure
  return rc;
}

// Runs both ends to completion and returns what each saw. The blocking handshake calls wait for
// each other's messages, so the server needs a thread of its own.
HandshakeResult handshake(const SecretKey& server_key, const EndpointCredentials& client_cred,
                          const std::string& name) {
  auto server_cred = EndpointCredentials::from_secret_key(server_key);
  EXPECT_TRUE(server_cred);
  // The address keeps port 0, so the kernel picks a free port and getsockname reads it back for
  // the client. Listening starts before the thread does, so a connect that comes before accept is
  // queued and not refused.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  HandshakeResult result;
  // Captures locals by reference, which holds only because the thread is joined before this
  // function returns. The thread writes just the server's fields of the result and the caller's
  // side just the client's.
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    set_timeouts(fd);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER | kSessionInitFlags);
    EXPECT_TRUE(configure_session(s, Role::Server, **server_cred));
    gnutls_transport_set_int(s, fd);
    result.server_rc = run_handshake(s);
    if (result.server_rc >= 0) {
      if (auto k = peer_public_key(s)) result.server_saw = *k;
      // Sends the close notice without waiting for the client's, so neither end blocks on the
      // other while both shut down.
      gnutls_bye(s, GNUTLS_SHUT_WR);
    }
    // The session goes before its descriptor, which it still refers to.
    gnutls_deinit(s);
    close(fd);
  });

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  set_timeouts(fd);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  gnutls_session_t c;
  gnutls_init(&c, GNUTLS_CLIENT | kSessionInitFlags);
  // The name is given to the client only: it says which key the server has to present.
  EXPECT_TRUE(configure_session(c, Role::Client, client_cred, name));
  gnutls_transport_set_int(c, fd);
  result.client_rc = run_handshake(c);
  if (result.client_rc >= 0) {
    if (auto k = peer_public_key(c)) result.client_saw = *k;
    // The server only learns the outcome of client authentication from the client's next flight.
    char byte = 0;
    gnutls_record_send(c, &byte, 1);
    gnutls_bye(c, GNUTLS_SHUT_WR);
  }
  gnutls_deinit(c);
  close(fd);
  // Only after the join may the server's fields be read and the listener be closed.
  server.join();
  close(listener);
  return result;
}

TEST(TlsIdentity, LoopbackHandshakeWithRawKeysBothWays) {
  const auto server_key = key_from(1);
  const auto client_key = key_from(2);
  const auto client_cred = EndpointCredentials::from_secret_key(client_key);
  ASSERT_TRUE(client_cred);
  // The credentials hold the client's secret key, and their debug text must show the placeholder
  // in its place.
  EXPECT_NE((*client_cred)->debug().find("SecretKey(..)"), std::string::npos);

  const auto ok = handshake(server_key, **client_cred, server_name(server_key.public_key()));
  EXPECT_EQ(ok.client_rc, 0) << gnutls_strerror(ok.client_rc);
  EXPECT_EQ(ok.server_rc, 0) << gnutls_strerror(ok.server_rc);
  // Each end must learn the other's real key, not merely finish: client authentication is part of
  // the handshake.
  EXPECT_EQ(ok.client_saw, server_key.public_key());
  EXPECT_EQ(ok.server_saw, client_key.public_key());
}

TEST(TlsIdentity, LoopbackHandshakeRefusals) {
  const auto server_key = key_from(1);
  const auto client_cred = EndpointCredentials::from_secret_key(key_from(2));
  ASSERT_TRUE(client_cred);
  std::string upper = server_name(server_key.public_key());
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* what;
    std::string name;
  };
  // The first two names are malformed for this scheme. The third is well formed but spells key 3
  // while the server presents key 1, so it can fail only by comparing keys.
  const Case cases[] = {
      {"wrong server name", "relay.example"},
      {"upper-case name", upper},
      {"name of another key", server_name(key_from(3).public_key())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = handshake(server_key, **client_cred, c.name);
    // The client is the end that knows the name, so the refusal is checked on its side.
    EXPECT_LT(r.client_rc, 0);
    EXPECT_FALSE(r.client_saw);
  }
}

// from_secret_key takes only a secret, so it offers no way to claim a public key that does not
// belong to it. The mismatched pair is put together through GnuTLS directly, and the server's
// verdict is what counts.
TEST(TlsIdentity, LoopbackHandshakeRefusesSmallOrderClientKey) {
  // A client that claims the neutral element as its key, with some secret scalar.
  gnutls_privkey_t privkey;
  ASSERT_EQ(gnutls_privkey_init(&privkey), 0);
  std::array<std::uint8_t, 32> pub{};
  pub[0] = 1;
  std::array<std::uint8_t, 32> secret;
  secret.fill(5);
  const gnutls_datum_t x{pub.data(), 32}, k{secret.data(), 32};
  // The public point and the secret scalar are passed separately, which lets them disagree.
  // Ed25519 has a single public value, so the y argument is null.
  ASSERT_EQ(gnutls_privkey_import_ecc_raw(privkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);
  auto spki = public_key_spki_der(identity_key());
  const gnutls_datum_t spki_datum{spki.data(), 44};
  gnutls_pcert_st pcert{};
  ASSERT_EQ(gnutls_pcert_import_rawpk_raw(&pcert, &spki_datum, GNUTLS_X509_FMT_DER, 0, 0), 0);
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  // On success the credentials take over the private key and the raw public key, so freeing the
  // credentials at the end releases them too.
  ASSERT_EQ(gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, privkey), 0);
  const auto real = EndpointCredentials::from_secret_key(key_from(4));
  ASSERT_TRUE(real);

  const auto server_key = key_from(1);
  auto server_cred = EndpointCredentials::from_secret_key(server_key);
  ASSERT_TRUE(server_cred);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int server_rc = 0;
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    set_timeouts(fd);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER | kSessionInitFlags);
    EXPECT_TRUE(configure_session(s, Role::Server, **server_cred));
    gnutls_transport_set_int(s, fd);
    server_rc = run_handshake(s);
    gnutls_deinit(s);
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  set_timeouts(fd);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  gnutls_session_t c;
  gnutls_init(&c, GNUTLS_CLIENT | kSessionInitFlags);
  // The session is first set up like an ordinary client's, with valid credentials. The replacement
  // has to come after this call, since setting credentials of the same type again overrides the
  // earlier ones.
  ASSERT_TRUE(configure_session(c, Role::Client, **real, server_name(server_key.public_key())));
  gnutls_credentials_set(c, GNUTLS_CRD_CERTIFICATE, cred);  // present the small-order key instead
  gnutls_transport_set_int(c, fd);
  const int client_rc = run_handshake(c);
  // The client may well finish before the server has looked at its key, so its code is not
  // asserted. The byte and the close notice let the server reach its decision.
  if (client_rc >= 0) {
    char byte = 0;
    gnutls_record_send(c, &byte, 1);
    gnutls_bye(c, GNUTLS_SHUT_WR);
  }
  gnutls_deinit(c);
  close(fd);
  // server_rc is written by the thread, so it can be read only from here on.
  server.join();
  close(listener);
  gnutls_certificate_free_credentials(cred);
  EXPECT_LT(server_rc, 0) << "the server must refuse a small-order client key";
}

}  // namespace
}  // namespace pellok::tls
