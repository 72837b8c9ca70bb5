// Raw-public-key TLS 1.3 between two sessions over a socket pair, each side checking the other
// with the strict parser, as the transports above do.
#include "tls/session.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

#include "tls/gnutls_error.hpp"
#include "tls/raw_public_key.hpp"
#include "seeds.hpp"

namespace tls {
namespace {

// Accepts a peer whose key passes the strict check.
int verify_strictly(gnutls_session_t session) {
  const auto cert = peer_certificate(session);
  // A raw key comes alone, so a peer that sends anything beside it is refused.
  if (!cert || cert->intermediates != 0) return -1;
  // GnuTLS goes on with the handshake on 0 and aborts it on any other value.
  return peer_key_from_spki(cert->end_entity) ? 0 : -1;
}

// What one end was left with: rc is the last handshake result, or -1 when the session could not be
// configured, and saw stays empty unless the handshake succeeded and the peer's key parsed.
struct Side {
  int rc = 0;
  std::optional<crypto::Ed25519PublicKey> saw;
};

Side run(int fd, Role role, const Credentials& cred) {
  // A side that gives up closes its end; the other's next write must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // A read or write blocks for five seconds at most. The time-out is not a fatal error to GnuTLS,
  // so the loop below tries again, up to 100 times, before giving up.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  gnutls_session_t s = nullptr;
  gnutls_init(&s, (role == Role::Server ? GNUTLS_SERVER : GNUTLS_CLIENT) | kSessionInitFlags);
  Side out;
  if (auto r = configure_session(s, role, cred, role == Role::Client ? "peer.test" : ""); !r) {
    ADD_FAILURE() << r.error().report();
    out.rc = -1;
  } else {
    gnutls_session_set_verify_function(s, verify_strictly);
    gnutls_transport_set_int(s, fd);
    for (int attempts = 0; attempts < 100; ++attempts) {
      out.rc = gnutls_handshake(s);
      if (out.rc >= 0 || gnutls_error_is_fatal(out.rc)) break;
    }
    if (out.rc >= 0) {
      const auto cert = peer_certificate(s);
      if (cert) {
        if (auto key = peer_key_from_spki(cert->end_entity)) out.saw = *key;
      }
      // Sends the closing alert without waiting for the peer's, so neither side blocks on the
      // other here.
      gnutls_bye(s, GNUTLS_SHUT_WR);
    }
  }
  gnutls_deinit(s);
  // run() owns the descriptor it was given; the test must not close it again.
  close(fd);
  return out;
}

TEST(TlsSession, BothSidesSeeTheOthersRawKey) {
  auto server = Credentials::from_seed(seed_of(1));
  auto client = Credentials::from_seed(seed_of(2));
  ASSERT_TRUE(server);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->public_key(), crypto::ed25519_public_key(seed_of(2).span()));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Side server_side;
  // Both ends block during the handshake, so they need a thread each. server_side is written by
  // that thread and may be read only after join().
  std::thread t([&] { server_side = run(fds[0], Role::Server, *server); });
  const Side client_side = run(fds[1], Role::Client, *client);
  t.join();
  EXPECT_EQ(client_side.rc, 0) << gnutls_strerror(client_side.rc);
  EXPECT_EQ(server_side.rc, 0) << gnutls_strerror(server_side.rc);
  EXPECT_EQ(client_side.saw, server->public_key());
  EXPECT_EQ(server_side.saw, client->public_key());
}

TEST(TlsSession, CredentialsMoveAndAlertsHaveNames) {
  auto made = Credentials::from_seed(seed_of(3));
  ASSERT_TRUE(made);
  auto raw = made->get();
  Credentials moved = std::move(*made);
  EXPECT_EQ(moved.get(), raw);
  // Moving hands over the same native handle and leaves the source with null, so it has a single
  // owner.
  EXPECT_EQ(made->get(), nullptr);
  EXPECT_FALSE(alert_name(GNUTLS_A_NO_APPLICATION_PROTOCOL).empty());
  EXPECT_EQ(alert_name(255), "alert 255");
  const auto e = gnutls_error(GNUTLS_E_MEMORY_ERROR, "gnutls_init");
  EXPECT_TRUE(e.is(GnutlsErrc::Failure));
  EXPECT_NE(e.detail().find("gnutls_init: "), std::string::npos);
}

}  // namespace
}  // namespace tls
