// The exporter kept apart from its session gives the bytes the session's own exporter gives,
// for each hash a cipher suite can bring, and refuses what the session would refuse.
#include "tls/exporter.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "tls/credentials.hpp"
#include "tls/session.hpp"
#include "seeds.hpp"

namespace tls {
namespace {

// One side of a handshake over in-memory queues, driven in turns on one thread.
struct End {
  gnutls_session_t session = nullptr;
  std::deque<std::uint8_t> in;
  // Points at the other End's `in`. It must be set before the first step(), because the push
  // function writes through it unchecked.
  std::deque<std::uint8_t>* out = nullptr;
  Exporter exporter;
  // Starting at AGAIN lets the first step() run the handshake; 0 or a fatal code makes later steps
  // do nothing.
  int rc = GNUTLS_E_AGAIN;

  // The session keeps `this` for its callbacks, so an End has to stay where it was built.
  End(unsigned role, const Credentials& cred, const std::string& priority) {
    gnutls_init(&session, role | kSessionInitFlags | GNUTLS_NONBLOCK);
    const auto configured =
        configure_session(session, role == GNUTLS_SERVER ? Role::Server : Role::Client, cred, "");
    EXPECT_TRUE(configured) << configured.error().report();
    // Replaces the priorities configure_session() has just set, leaving a single cipher suite and
    // with it a known hash.
    EXPECT_EQ(gnutls_priority_set_direct(session, priority.c_str(), nullptr), 0);
    gnutls_session_set_ptr(session, this);
    // Returning 0 accepts whatever key the peer presents; this test is about the exporter, not
    // about trust.
    gnutls_session_set_verify_function(session, [](gnutls_session_t) { return 0; });
    // GnuTLS calls this for each secret as the handshake produces it. The result of take() is
    // dropped, since false is the normal answer for the other labels.
    gnutls_session_set_keylog_function(session, [](gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
      static_cast<End*>(gnutls_session_get_ptr(s))->exporter.take(s, label, *secret);
      return 0;
    });
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, [](gnutls_transport_ptr_t p, const void* data, std::size_t n) {
      auto* self = static_cast<End*>(p);
      const auto* b = static_cast<const std::uint8_t*>(data);
      self->out->insert(self->out->end(), b, b + n);
      return static_cast<ssize_t>(n);
    });
    gnutls_transport_set_pull_function(session, [](gnutls_transport_ptr_t p, void* data, std::size_t n) -> ssize_t {
      auto* self = static_cast<End*>(p);
      if (self->in.empty()) {
        // EAGAIN makes gnutls_handshake() return GNUTLS_E_AGAIN instead of failing, so step()
        // comes back and the other End can move on.
        gnutls_transport_set_errno(self->session, EAGAIN);
        return -1;
      }
      // May give less than was asked for or leave bytes behind for the next pull; GnuTLS handles
      // both as with any stream.
      n = std::min(n, self->in.size());
      std::copy_n(self->in.begin(), n, static_cast<std::uint8_t*>(data));
      self->in.erase(self->in.begin(), self->in.begin() + static_cast<std::ptrdiff_t>(n));
      return static_cast<ssize_t>(n);
    });
  }
  ~End() { gnutls_deinit(session); }
  void step() {
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) rc = gnutls_handshake(session);
  }
};

TEST(TlsExporter, DerivesWhatTheSessionExports) {
  auto server_cred = Credentials::from_seed(seed_of(1));
  auto client_cred = Credentials::from_seed(seed_of(2));
  ASSERT_TRUE(server_cred);
  ASSERT_TRUE(client_cred);
  // 33 bytes, one more than a SHA-256 hash, so contexts shorter than, equal to and longer than
  // that can be cut from it.
  const std::uint8_t bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  struct Request {
    std::string label;
    std::span<const std::uint8_t> context;
    std::size_t length;
  };
  const Request requests[] = {
      {"EXPORTER-test", {}, 32},
      {"EXPORTER-test", {bytes, 32}, 32},
      {"EXPORTER-test", {bytes, 1}, 1},
      {"", {bytes, 33}, 100},             // several expansion blocks, past one hash
      {std::string(63, 'x'), {}, 48},     // the longest label the library's own exporter takes
      {"EXPORTER-kestrune", {bytes, 5}, 255 * 32},  // as long as SHA-256 expands
  };
  // AES-256-GCM brings SHA-384 and the other two SHA-256, so both secret lengths are covered.
  for (const char* suite : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
    SCOPED_TRACE(suite);
    const std::string priority = std::string(priority_string()) + ":-CIPHER-ALL:+" + suite;
    End server(GNUTLS_SERVER, *server_cred, priority);
    End client(GNUTLS_CLIENT, *client_cred, priority);
    server.out = &client.in;
    client.out = &server.in;
    EXPECT_FALSE(client.exporter.ready());
    EXPECT_TRUE(client.exporter.derive("EXPORTER-test", {}, 32).error().is(ExporterErrc::NotReady));
    // The bound ends a handshake that stalls; the assertions below then report the codes both ends
    // stopped at.
    for (int turn = 0; turn < 20 && (client.rc != 0 || server.rc != 0); ++turn) {
      client.step();
      server.step();
    }
    ASSERT_EQ(client.rc, 0) << gnutls_strerror(client.rc);
    ASSERT_EQ(server.rc, 0) << gnutls_strerror(server.rc);
    for (End* end : {&client, &server}) {
      ASSERT_TRUE(end->exporter.ready());
      for (const auto& r : requests) {
        SCOPED_TRACE(r.label.substr(0, 20) + " / " + std::to_string(r.context.size()) + " / " +
                     std::to_string(r.length));
        std::vector<std::uint8_t> expected(r.length);
        // An empty context is passed as none; TLS 1.3 does not tell them apart.
        ASSERT_EQ(gnutls_prf_rfc5705(end->session, r.label.size(), r.label.data(), r.context.size(),
                                     reinterpret_cast<const char*>(r.context.data()), r.length,
                                     reinterpret_cast<char*>(expected.data())),
                  0);
        // Both ends are compared with their own session, so a fault shared by the two copies would
        // still show.
        const auto got = end->exporter.derive(r.label, r.context, r.length);
        ASSERT_TRUE(got) << got.error().report();
        EXPECT_EQ(*got, expected);
      }
    }
    // Both ends agree, and the session can go: the copy answers alone.
    auto from_client = client.exporter.derive("EXPORTER-test", {bytes, 3}, 32);
    gnutls_deinit(server.session);
    // Null keeps ~End() from freeing the session a second time.
    server.session = nullptr;
    EXPECT_EQ(server.exporter.derive("EXPORTER-test", {bytes, 3}, 32).value(), from_client.value());

    EXPECT_TRUE(client.exporter.derive(std::string(249, 'x'), {}, 32));  // the longest a label can be
    // One byte past the limit of the suite's hash: 8161 for SHA-256, 12241 for SHA-384. The
    // client's session is still alive to ask.
    const std::size_t too_long = 255 * gnutls_hash_get_len(gnutls_prf_hash_get(client.session)) + 1;
    // Each request breaks a single limit: a label of 250 bytes where 249 fit, a length of zero,
    // and a length one too long.
    for (const auto& bad : {Request{std::string(250, 'x'), {}, 32}, Request{"EXPORTER-test", {}, 0},
                            Request{"EXPORTER-test", {}, too_long}}) {
      EXPECT_TRUE(client.exporter.derive(bad.label, bad.context, bad.length).error().is(ExporterErrc::BadRequest));
    }
    client.exporter.wipe();
    EXPECT_FALSE(client.exporter.ready());
    EXPECT_TRUE(client.exporter.derive("EXPORTER-test", {}, 32).error().is(ExporterErrc::NotReady));
  }
}

// A hook that sees other secrets of the handshake keeps none of them.
TEST(TlsExporter, TakesOnlyTheExporterSecret) {
  Exporter e;
  // 32 bytes is a fitting length for SHA-256, which leaves the label as the reason for the
  // refusal.
  const std::uint8_t secret[32] = {7};
  const gnutls_datum_t datum{const_cast<std::uint8_t*>(secret), sizeof secret};
  // A null session works because take() compares the label before it touches the session.
  // "EXPORTER" shows that a mere beginning of the right label is not enough.
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_TRAFFIC_SECRET_0", "EXPORTER"})
    EXPECT_FALSE(e.take(nullptr, label, datum)) << label;
  EXPECT_FALSE(e.ready());
}

}  // namespace
}  // namespace tls
