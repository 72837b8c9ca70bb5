// A server's chain checked against a trust during a real handshake (a client session and a server
// session over a socket pair), with the anchors the check brings for it; and the sharing of one
// trust among callers asking for the same roots.
#include "tls/x509.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_ca/test_ca.hpp"

namespace tls {
namespace {

using Ders = std::vector<std::vector<std::uint8_t>>;

// What the client's verify function saw.
struct Check {
  const X509Trust* trust = nullptr;
  ServerIdentity server;
  bool ran = false;
  bool failed = false;  // the check could not run
  unsigned status = 0;
};

int verify(gnutls_session_t session) {
  auto* check = static_cast<Check*>(gnutls_session_get_ptr(session));
  check->ran = true;
  const auto status = verify_x509_server(session, *check->trust, check->server);
  if (!status) {
    check->failed = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  check->status = *status;
  return *status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

void bound_waits(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int handshake(gnutls_session_t s, int fd) {
  gnutls_transport_set_int(s, fd);
  int rc = GNUTLS_E_AGAIN;
  for (int attempts = 0; attempts < 100; ++attempts) {
    rc = gnutls_handshake(s);
    if (rc >= 0 || gnutls_error_is_fatal(rc)) break;
  }
  return rc;
}

// A handshake of a client checking `server` against `trust` with a server presenting `issued`;
// the client's handshake result.
int connect(const X509Trust& trust, const ServerIdentity& server, const test_ca::Issued& issued, Check& check) {
  // A side that gives up closes its end; the other's next write must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  auto credentials = X509ServerCredentials::from_pem(issued.chain_pem, issued.key_pem);
  if (!credentials) {
    ADD_FAILURE() << credentials.error().report();
    return -1;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  bound_waits(fds[0]);
  bound_waits(fds[1]);
  std::thread serving([fd = fds[0], &credentials] {
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER);
    if (configure_x509_server(s, **credentials)) {
      if (handshake(s, fd) >= 0) gnutls_bye(s, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(s);
    close(fd);
  });
  gnutls_session_t s = nullptr;
  gnutls_init(&s, GNUTLS_CLIENT);
  check.trust = &trust;
  check.server = server;
  int rc = -1;
  if (auto r = configure_x509_client(s, trust, server); !r) {
    ADD_FAILURE() << r.error().report();
  } else {
    gnutls_session_set_ptr(s, &check);
    gnutls_session_set_verify_function(s, verify);
    rc = handshake(s, fds[1]);
  }
  gnutls_deinit(s);
  close(fds[1]);
  serving.join();
  return rc;
}

TEST(X509TrustTest, TheServersChainIsCheckedAgainstTheTrustAndItsName) {
  const test_ca::TestCa authority;
  const test_ca::TestCa stranger;
  // Two authorities of one name: a chain is looked up by name, checked by key.
  const test_ca::TestCa named("Kestrune Shared Name CA");
  const test_ca::TestCa impostor("Kestrune Shared Name CA");
  const test_ca::TestCa third("Kestrune Shared Name CA");
  const auto by_third = third.issue({"relay.test"}, {});
  const auto relay = authority.issue({"relay.test"}, {"127.0.0.1"});
  const auto by_named = named.issue({"relay.test"}, {});
  const auto by_impostor = impostor.issue({"relay.test"}, {});
  const auto dns = *ServerIdentity::parse("relay.test");
  const auto ip = *ServerIdentity::parse("127.0.0.1");

  const auto only = [](const Ders& roots) { return X509Trust::only(roots).value(); };
  struct Case {
    const char* what;
    std::shared_ptr<const X509Trust> trust;
    ServerIdentity server;
    const test_ca::Issued* issued;
    unsigned refused;  // 0: admitted; else a status flag the refusal carries
  };
  const Case cases[] = {
      {"its authority, by name", only({authority.der()}), dns, &relay, 0},
      {"its authority, by address", only({authority.der()}), ip, &relay, 0},
      {"its authority among the system's", X509Trust::system_and(Ders{authority.der()}).value(), dns, &relay, 0},
      {"another name", only({authority.der()}), *ServerIdentity::parse("other.test"), &relay,
       GNUTLS_CERT_UNEXPECTED_OWNER},
      {"another address", only({authority.der()}), *ServerIdentity::parse("127.0.0.2"), &relay,
       GNUTLS_CERT_UNEXPECTED_OWNER},
      {"another authority", only({stranger.der()}), dns, &relay, GNUTLS_CERT_SIGNER_NOT_FOUND},
      {"the system's alone", X509Trust::system_and(Ders{}).value(), dns, &relay, GNUTLS_CERT_SIGNER_NOT_FOUND},
      {"no anchors", X509Trust::none().value(), dns, &relay, GNUTLS_CERT_SIGNER_NOT_FOUND},
      {"an authority of the same name", only({impostor.der()}), dns, &by_named, GNUTLS_CERT_INVALID},
      {"both authorities of that name", only({impostor.der(), named.der()}), dns, &by_named, 0},
      // Neither of two authorities of one name hides the other, in either order.
      {"both, the other first", only({named.der(), impostor.der()}), dns, &by_named, 0},
      {"both, for the first", only({impostor.der(), named.der()}), dns, &by_impostor, 0},
      {"both among the system's", X509Trust::system_and(Ders{named.der(), impostor.der()}).value(), dns,
       &by_impostor, 0},
      {"both among the system's, for the first", X509Trust::system_and(Ders{named.der(), impostor.der()}).value(),
       dns, &by_named, 0},
      {"both, for a third of that name", only({named.der(), impostor.der()}), dns, &by_third, GNUTLS_CERT_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Check check;
    const int rc = connect(*c.trust, c.server, *c.issued, check);
    EXPECT_TRUE(check.ran);
    EXPECT_FALSE(check.failed);
    if (c.refused == 0) {
      EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
      EXPECT_EQ(check.status, 0u);
    } else {
      EXPECT_EQ(rc, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) << gnutls_strerror(rc);
      EXPECT_NE(check.status & c.refused, 0u) << check.status;
    }
  }
}

TEST(X509TrustTest, CallersOfTheSameExtraRootsShareOneTrust) {
  const Ders none;
  const Ders unreadable{{0x30, 0x03, 0x02, 0x01, 0x00}};  // no certificate: skipped, still a key
  auto a = X509Trust::system_and(none);
  auto b = X509Trust::system_and(none);
  auto c = X509Trust::system_and(unreadable);
  auto d = X509Trust::system_and(unreadable);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(c->get(), d->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*a)->anchors(), (*c)->anchors());
  // Let go by every holder, it is made again, with the same anchors.
  const auto anchors = (*a)->anchors();
  a->reset();
  b->reset();
  auto again = X509Trust::system_and(none);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->anchors(), anchors);
}

TEST(X509TrustTest, OnlyUnreadableRootsAreNoTrust) {
  const Ders unreadable{{0x30, 0x03, 0x02, 0x01, 0x00}, {}};
  const auto trust = X509Trust::only(unreadable);
  ASSERT_FALSE(trust);
  EXPECT_TRUE(trust.error().is(X509Errc::NoRootAnchors));
}

}  // namespace
}  // namespace tls
