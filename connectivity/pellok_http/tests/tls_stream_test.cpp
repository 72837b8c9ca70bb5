// The X.509 TLS client against a TLS server on loopback whose certificate comes from a CA made
// for this run: trust choices, name and IP checks, versions, no resumption, keying material,
// writes that do not wait and the buffers a write grew, given back once it has gone.
#include "pellok_http/tls_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coroutine_harness/drive.hpp"
#include "pellok_http/stream_errors.hpp"
#include "pellok_http/tcp_stream.hpp"
#include "test_ca/test_ca.hpp"

namespace pellok_http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One TLS server connection: accept, handshake, echo one line back, send the close notification.
struct ServerSeen {
  bool handshook = false;
  std::string server_name;
  std::vector<std::uint8_t> keying;
};

Awaitable<void> serve_one(tcp::acceptor& acceptor, std::shared_ptr<const tls::X509ServerCredentials> creds,
                          const char* priority, ServerSeen* seen) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto tcp_stream = TcpStream::adopt(std::move(socket));
  if (!tcp_stream) co_return;
  auto tls_stream = co_await TlsStream::accept(std::move(*tcp_stream), creds, priority);
  if (!tls_stream) co_return;
  seen->handshook = true;
  seen->server_name = (*tls_stream)->server_name();
  const std::uint8_t context[3] = {1, 2, 3};
  if (auto k = (*tls_stream)->export_keying_material("EXPORTER-test", context, 32)) seen->keying = *k;
  std::uint8_t buf[64];
  auto n = co_await (*tls_stream)->read_some(buf);
  if (n && *n > 0) (void)co_await (*tls_stream)->write_one(std::span<const std::uint8_t>(buf, *n));
  (void)co_await (*tls_stream)->shutdown();
}

struct ClientSeen {
  diagnostics::Result<std::unique_ptr<TlsStream>> stream = diagnostics::Error(StreamErrc::Closed);
  std::string echoed;
  std::vector<std::uint8_t> keying;
  std::size_t after_close = 99;
};

Awaitable<ClientSeen> dial(tcp::endpoint to, std::shared_ptr<const TlsClientConfig> config, std::string host) {
  ClientSeen out;
  auto ex = co_await asio::this_coro::executor;
  auto connected = co_await TcpStream::connect(ex, to);
  if (!connected) {
    out.stream = std::move(connected).error();
    co_return out;
  }
  const auto server = tls::ServerIdentity::parse(host);
  out.stream = co_await TlsStream::connect(std::move(*connected), *config, *server);
  if (!out.stream) co_return out;
  auto& s = **out.stream;
  const std::uint8_t context[3] = {1, 2, 3};
  if (auto k = s.export_keying_material("EXPORTER-test", context, 32)) out.keying = *k;
  const std::string line = "hello";
  (void)co_await s.write_one(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  std::uint8_t buf[64];
  auto n = co_await s.read_some(buf);
  if (n) out.echoed.assign(reinterpret_cast<const char*>(buf), *n);
  auto end = co_await s.read_some(buf);
  if (end) out.after_close = *end;
  co_return out;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  // Runs one server connection with a certificate for `dns`/`ips` and dials it.
  ClientSeen run(const test_ca::TestCa& issuer, std::vector<std::string> dns, std::vector<std::string> ips,
                 std::shared_ptr<const TlsClientConfig> config, std::string host, const char* priority = nullptr) {
    auto issued = issuer.issue(dns, ips);
    auto creds = tls::X509ServerCredentials::from_pem(issued.chain_pem, issued.key_pem);
    EXPECT_TRUE(creds);
    seen_ = {};
    auto server = runtime::spawn<void>(io_.get_executor(), serve_one(acceptor_, *creds, priority, &seen_));
    auto out = coroutine_harness::drive(io_, dial(acceptor_.local_endpoint(), std::move(config), std::move(host)),
                                        std::chrono::seconds(20));
    coroutine_harness::drive_for(io_, std::chrono::milliseconds(20));
    return out;
  }

  std::shared_ptr<const TlsClientConfig> trusting(const test_ca::TestCa& ca) {
    auto c = CaRootsConfig::public_roots({ca.der()}).client_config();
    EXPECT_TRUE(c);
    return *c;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  ServerSeen seen_;
  test_ca::TestCa ca_;
};

TEST_F(TlsStreamTest, IpLiteralIsCheckedAgainstIpNamesAndSentWithoutSni) {
  auto out = run(ca_, {}, {"127.0.0.1"}, trusting(ca_), "127.0.0.1");
  ASSERT_TRUE(out.stream) << out.stream.error().report();
  EXPECT_TRUE(seen_.handshook);
  EXPECT_EQ(seen_.server_name, "");
  EXPECT_EQ(out.echoed, "hello");
  EXPECT_EQ(out.after_close, 0u);  // the close notification ends the stream cleanly
  EXPECT_EQ(out.keying.size(), 32u);
  EXPECT_EQ(out.keying, seen_.keying);
  EXPECT_FALSE((*out.stream)->resumed());
  EXPECT_EQ((*out.stream)->protocol_version(), GNUTLS_TLS1_3);
}

TEST_F(TlsStreamTest, DnsNameIsSentAsSniAndChecked) {
  auto out = run(ca_, {"relay.test"}, {}, trusting(ca_), "Relay.Test.");
  ASSERT_TRUE(out.stream) << out.stream.error().report();
  EXPECT_EQ(seen_.server_name, "relay.test");
  EXPECT_EQ(out.echoed, "hello");
}

TEST_F(TlsStreamTest, UntrustedOrMisnamedCertificatesFailVerification) {
  struct Case {
    const char* what;
    std::vector<std::string> dns, ips;
    bool trust_ca;
    std::string host;
    StreamErrc errc;
  };
  const Case cases[] = {
      {"a CA the client does not know", {}, {"127.0.0.1"}, false, "127.0.0.1", StreamErrc::TlsUnknownIssuer},
      {"an unknown CA and another name", {"other.test"}, {}, false, "relay.test", StreamErrc::TlsUnknownIssuer},
      {"a certificate for another name", {"other.test"}, {}, true, "relay.test", StreamErrc::TlsWrongName},
      {"a certificate for another IP", {}, {"127.0.0.2"}, true, "127.0.0.1", StreamErrc::TlsWrongName},
      {"a name where an IP is certified", {}, {"127.0.0.1"}, true, "relay.test", StreamErrc::TlsWrongName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = c.trust_ca ? trusting(ca_) : *CaRootsConfig::public_roots().client_config();
    auto out = run(ca_, c.dns, c.ips, config, c.host);
    ASSERT_FALSE(out.stream);
    EXPECT_TRUE(out.stream.error().is(c.errc)) << out.stream.error().report();
  }
}

TEST_F(TlsStreamTest, Tls12ServerIsAcceptedTls11IsNot) {
  auto v12 = run(ca_, {}, {"127.0.0.1"}, trusting(ca_), "127.0.0.1", "NORMAL:-VERS-ALL:+VERS-TLS1.2");
  ASSERT_TRUE(v12.stream) << v12.stream.error().report();
  EXPECT_EQ((*v12.stream)->protocol_version(), GNUTLS_TLS1_2);
  EXPECT_EQ(v12.keying, seen_.keying);
  auto v11 = run(ca_, {}, {"127.0.0.1"}, trusting(ca_), "127.0.0.1", "NORMAL:-VERS-ALL:+VERS-TLS1.1");
  ASSERT_FALSE(v11.stream);
  EXPECT_TRUE(v11.stream.error().is(StreamErrc::TlsHandshake)) << v11.stream.error().report();
}

TEST_F(TlsStreamTest, EveryDialIsAFullHandshake) {
  auto config = trusting(ca_);
  for (int i = 0; i < 2; ++i) {
    auto out = run(ca_, {}, {"127.0.0.1"}, config, "127.0.0.1", "NORMAL:-VERS-ALL:+VERS-TLS1.2");
    ASSERT_TRUE(out.stream);
    EXPECT_FALSE((*out.stream)->resumed());
  }
}

TEST_F(TlsStreamTest, TrustChoices) {
  test_ca::TestCa other("Another Test CA");
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4};

  auto system = CaRootsConfig::public_roots().client_config();
  ASSERT_TRUE(system);
  const std::size_t system_anchors = (*system)->trust()->anchors();
  auto with_garbage = CaRootsConfig::public_roots({garbage}).client_config();
  ASSERT_TRUE(with_garbage);
  EXPECT_EQ((*with_garbage)->trust()->anchors(), system_anchors);
  auto with_ca = CaRootsConfig::public_roots({ca_.der()}).client_config();
  ASSERT_TRUE(with_ca);
  EXPECT_EQ((*with_ca)->trust()->anchors(), system_anchors + 1);

  for (const auto& roots : {std::vector<std::vector<std::uint8_t>>{}, std::vector<std::vector<std::uint8_t>>{garbage}}) {
    auto none = CaRootsConfig::custom_roots(roots).client_config();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "no root trust anchors were provided");
  }

  // Custom roots trust only themselves.
  auto only_other = CaRootsConfig::custom_roots({other.der()}).client_config();
  ASSERT_TRUE(only_other);
  auto refused = run(ca_, {}, {"127.0.0.1"}, *only_other, "127.0.0.1");
  EXPECT_FALSE(refused.stream);
  auto accepted = run(other, {}, {"127.0.0.1"}, *only_other, "127.0.0.1");
  EXPECT_TRUE(accepted.stream) << accepted.stream.error().report();

  // A custom verifier decides alone; its build error is returned unchanged.
  const diagnostics::Error made_up = diagnostics::Error(StreamErrc::Io).with_detail("made up");
  CaRootsConfig failing{CaRootsConfig::CustomVerifier{[&]() -> diagnostics::Result<ServerCertVerifier> { return made_up; }}};
  auto failed = failing.client_config();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "made up");
  std::string checked_name;
  std::size_t chain_length = 0;
  CaRootsConfig custom{CaRootsConfig::CustomVerifier{[&]() -> diagnostics::Result<ServerCertVerifier> {
    return ServerCertVerifier([&](std::span<const std::span<const std::uint8_t>> chain,
                                  const tls::ServerIdentity& server) -> diagnostics::Result<void> {
      checked_name = server.name;
      chain_length = chain.size();
      return {};
    });
  }}};
  auto verifier_config = custom.client_config();
  ASSERT_TRUE(verifier_config);
  auto by_verifier = run(other, {"elsewhere.test"}, {}, *verifier_config, "127.0.0.1");
  EXPECT_TRUE(by_verifier.stream) << by_verifier.stream.error().report();
  EXPECT_EQ(checked_name, "127.0.0.1");
  EXPECT_EQ(chain_length, 2u);
  EXPECT_EQ(custom.debug(), "CustomVerifier { make_verifier: .. }");
  EXPECT_EQ(CaRootsConfig::public_roots({ca_.der()}).debug(), "PublicRoots { extra_roots: 1 certificates }");
}

// A connection with small socket buffers: a write without waiting takes all the bytes as
// records, sends what the connection takes and leaves the rest for the next write_all, in order.
TEST_F(TlsStreamTest, TryWriteSendsWhatTheConnectionTakesAndWriteAllTheRest) {
  auto issued = ca_.issue({}, {"127.0.0.1"});
  auto creds = tls::X509ServerCredentials::from_pem(issued.chain_pem, issued.key_pem);
  ASSERT_TRUE(creds);
  constexpr std::size_t kBig = 4 << 20;
  std::vector<std::uint8_t> big(kBig);
  for (std::size_t i = 0; i < kBig; ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
  const std::vector<std::uint8_t> tail = {'e', 'n', 'd'};
  std::vector<std::uint8_t> received;
  auto server = runtime::spawn<void>(
      io_.get_executor(), [](tcp::acceptor* acceptor, std::shared_ptr<const tls::X509ServerCredentials> c,
                             std::vector<std::uint8_t>* out) -> Awaitable<void> {
        auto socket = co_await acceptor->async_accept(asio::use_awaitable);
        socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        auto tcp_stream = TcpStream::adopt(std::move(socket));
        if (!tcp_stream) co_return;
        auto tls_stream = co_await TlsStream::accept(std::move(*tcp_stream), c);
        if (!tls_stream) co_return;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
          auto n = co_await (*tls_stream)->read_some(buf);
          if (!n || *n == 0) co_return;
          out->insert(out->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }(&acceptor_, *creds, &received));
  struct Seen {
    std::size_t taken = 0;
    bool pending_after = false;
    std::size_t taken_while_pending = 99;
    bool rest_written = false;
    bool pending_at_end = true;
    std::size_t given_back_while_pending = 99;
    std::size_t given_back = 0;
    std::size_t given_back_again = 99;
  };
  auto client = [](tcp::endpoint to, std::shared_ptr<const TlsClientConfig> config, const std::vector<std::uint8_t>* b,
                   const std::vector<std::uint8_t>* t) -> Awaitable<Seen> {
    Seen seen;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    co_await socket.async_connect(to, asio::use_awaitable);
    socket.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    auto tcp_stream = TcpStream::adopt(std::move(socket));
    if (!tcp_stream) co_return seen;
    auto tls_stream = co_await TlsStream::connect(std::move(*tcp_stream), *config, *tls::ServerIdentity::parse("127.0.0.1"));
    if (!tls_stream) co_return seen;
    auto& s = **tls_stream;
    auto taken = s.try_write(*b);
    if (taken) seen.taken = *taken;
    seen.pending_after = s.write_pending();
    // Records wait: nothing more is taken until they went out.
    if (auto again = s.try_write(*t)) seen.taken_while_pending = *again;
    seen.given_back_while_pending = s.give_back_buffers();
    seen.rest_written = static_cast<bool>(co_await s.write_all({}));
    seen.pending_at_end = s.write_pending();
    // The ciphertext buffers, as large as the 4 MiB write, go once it has all gone; the next
    // write makes them anew.
    seen.given_back = s.give_back_buffers();
    seen.given_back_again = s.give_back_buffers();
    (void)co_await s.write_one(*t);
    (void)co_await s.shutdown();
    co_return seen;
  };
  const auto seen = coroutine_harness::drive(io_, client(acceptor_.local_endpoint(), trusting(ca_), &big, &tail),
                                             std::chrono::seconds(30));
  coroutine_harness::drive(io_, server.wait(), std::chrono::seconds(30));
  EXPECT_EQ(seen.taken, kBig);
  EXPECT_TRUE(seen.pending_after) << "16 KiB socket buffers cannot take 4 MiB at once";
  EXPECT_EQ(seen.taken_while_pending, 0u);
  EXPECT_TRUE(seen.rest_written);
  EXPECT_FALSE(seen.pending_at_end);
  EXPECT_EQ(seen.given_back_while_pending, 0u) << "records that wait keep their buffer";
  EXPECT_GE(seen.given_back, kBig);
  EXPECT_EQ(seen.given_back_again, 0u);
  ASSERT_EQ(received.size(), kBig + tail.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), received.begin()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), received.begin() + kBig));
}

// What the peer reads shows in delivered() while a write still waits for room in the connection,
// long before the write ends; once it has read everything, every byte written counts.
TEST_F(TlsStreamTest, DeliveredGrowsAsThePeerReadsWhileAWriteWaits) {
  auto issued = ca_.issue({}, {"127.0.0.1"});
  auto creds = tls::X509ServerCredentials::from_pem(issued.chain_pem, issued.key_pem);
  ASSERT_TRUE(creds);
  std::unique_ptr<TlsStream> server;
  auto accepting =
      runtime::spawn<void>(io_.get_executor(),
                           [](tcp::acceptor* acceptor, std::shared_ptr<const tls::X509ServerCredentials> c,
                              std::unique_ptr<TlsStream>* out) -> Awaitable<void> {
                             auto socket = co_await acceptor->async_accept(asio::use_awaitable);
                             socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
                             auto tcp_stream = TcpStream::adopt(std::move(socket));
                             if (!tcp_stream) co_return;
                             auto tls_stream = co_await TlsStream::accept(std::move(*tcp_stream), c);
                             if (tls_stream) *out = std::move(*tls_stream);
                           }(&acceptor_, *creds, &server));
  auto dialled = coroutine_harness::drive(
      io_,
      [](tcp::endpoint to,
         std::shared_ptr<const TlsClientConfig> config) -> Awaitable<std::unique_ptr<TlsStream>> {
        auto ex = co_await asio::this_coro::executor;
        tcp::socket socket(ex);
        co_await socket.async_connect(to, asio::use_awaitable);
        socket.set_option(asio::socket_base::send_buffer_size(16 * 1024));
        auto tcp_stream = TcpStream::adopt(std::move(socket));
        if (!tcp_stream) co_return nullptr;
        auto tls_stream = co_await TlsStream::connect(std::move(*tcp_stream), *config,
                                                      *tls::ServerIdentity::parse("127.0.0.1"));
        co_return tls_stream ? std::move(*tls_stream) : nullptr;
      }(acceptor_.local_endpoint(), trusting(ca_)),
      std::chrono::seconds(30));
  coroutine_harness::drive(io_, accepting.wait(), std::chrono::seconds(30));
  ASSERT_TRUE(dialled && server);
  auto& client = *dialled;
  ASSERT_TRUE(client.delivered());
  const auto at_start = *client.delivered();

  constexpr std::size_t kBig = 4 << 20;
  const std::vector<std::uint8_t> big(kBig, 0x42);
  auto writing = runtime::spawn<diagnostics::Result<void>>(io_.get_executor(), client.write_one(big));
  coroutine_harness::drive_for(io_, std::chrono::milliseconds(50));
  ASSERT_FALSE(writing.is_finished()) << "the connection took 4 MiB nobody read";
  const auto before_reading = *client.delivered();
  EXPECT_LT(before_reading - at_start, kBig / 4);

  // The peer reads 1 MiB: the waiting write goes on, and what it took shows.
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t read = 0;
  const auto read_up_to = [&](std::size_t total) {
    while (read < total) {
      auto n = coroutine_harness::drive(io_, server->read_some(buf), std::chrono::seconds(30));
      if (!n || *n == 0) return false;
      read += *n;
    }
    return true;
  };
  ASSERT_TRUE(read_up_to(1 << 20));
  // Acknowledgements come as the kernel sends them; a minute at most, for a loaded machine.
  for (int i = 0; i < 60'000 && *client.delivered() < before_reading + (1 << 19); ++i)
    coroutine_harness::drive_for(io_, std::chrono::milliseconds(1));
  EXPECT_GE(*client.delivered(), before_reading + (1 << 19));
  EXPECT_FALSE(writing.is_finished());

  ASSERT_TRUE(read_up_to(kBig));
  const auto written = coroutine_harness::drive(io_, writing.wait(), std::chrono::seconds(30));
  EXPECT_TRUE(written.value && *written.value);
  for (int i = 0; i < 60'000 && *client.delivered() < at_start + kBig; ++i)
    coroutine_harness::drive_for(io_, std::chrono::milliseconds(1));
  EXPECT_GE(*client.delivered(), at_start + kBig) << "records carry more than their bytes";
}

TEST(ServerIdentityTest, NamesAndAddresses) {
  struct Case {
    const char* host;
    bool valid;
    const char* name;
    bool is_ip;
  };
  const Case cases[] = {
      {"relay.example", true, "relay.example", false},
      {"Relay.EXAMPLE.", true, "relay.example", false},
      {"127.0.0.1", true, "127.0.0.1", true},
      {"::1", true, "::1", true},
      {"[::1]", false, "", false},
      {"", false, "", false},
      {"bad..name", false, "", false},
      {"-lead.example", false, "", false},
      {"white space", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto id = tls::ServerIdentity::parse(c.host);
    ASSERT_EQ(id.has_value(), c.valid);
    if (!id) continue;
    EXPECT_EQ(id->name, c.name);
    EXPECT_EQ(id->is_ip, c.is_ip);
  }
}

}  // namespace
}  // namespace pellok_http
