// HTTP exchanges over loopback against a server that answers with canned bytes, the client's
// proxy tunnel, and the text helpers.
#include "pellok_http/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "coroutine_harness/drive.hpp"
#include "pellok_http/stream_errors.hpp"
#include "pellok_http/tcp_stream.hpp"
#include "pellok_http/tls_stream.hpp"
#include "test_ca/test_ca.hpp"
#include "pellok_http/url.hpp"

namespace pellok_http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts `count` connections; for each reads the request head (and `body_bytes` more), records
// it and writes `answer`.
struct CannedServer {
  explicit CannedServer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  tcp::acceptor acceptor;
  std::vector<std::string> requests;

  Awaitable<void> serve(int count, std::string answer, std::size_t body_bytes = 0) {
    for (int i = 0; i < count; ++i) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::streambuf buf;
      co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
      while (buf.size() < body_bytes) {
        co_await asio::async_read(socket, buf, asio::transfer_at_least(1), asio::use_awaitable);
      }
      requests.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + path;
  }
};

class HttpTest : public ::testing::Test {
 protected:
  template <class T>
  T drive(Awaitable<T> op) {
    return coroutine_harness::drive(io_, std::move(op), std::chrono::seconds(20));
  }
  asio::io_context io_;
};

TEST_F(HttpTest, GetAndPutReadTheAnswerAndSendTheHeadersInOrder) {
  CannedServer server(io_);
  auto serving = runtime::spawn<void>(io_.get_executor(),
                                      server.serve(2, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0));
  HttpClient client(io_.get_executor(), {});
  auto got = drive(client.send(http::verb::get, server.url("/a/b?x=1"), {{"x-first", "1"}, {"X-Second", "2"}}));
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(got->result_int(), 200u);
  EXPECT_EQ(got->body(), "hello");
  const std::string port = std::to_string(server.acceptor.local_endpoint().port());
  EXPECT_EQ(server.requests.at(0), "GET /a/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                       "\r\nx-first: 1\r\nX-Second: 2\r\nConnection: close\r\n\r\n");
  auto put = drive(client.send(http::verb::put, server.url("/z"), {}, "body"));
  ASSERT_TRUE(put) << put.error().report();
  EXPECT_NE(server.requests.at(1).find("Content-Length: 4\r\n"), std::string::npos);
}

TEST_F(HttpTest, AnswersThatBreakTheRulesOrTheLimitsFail) {
  struct Case {
    const char* what;
    std::string answer;
    HttpErrc expected;
  };
  const Case cases[] = {
      {"garbage", "SMTP ready\r\n\r\n", HttpErrc::BadResponse},
      {"a head over the cap", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n", HttpErrc::HeadTooLarge},
      {"a body over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(4096, 'b'),
       HttpErrc::BodyTooLarge},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", HttpErrc::Closed},
      {"no answer at all", "", HttpErrc::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server(io_);
    auto serving = runtime::spawn<void>(io_.get_executor(), server.serve(1, c.answer));
    HttpClient client(io_.get_executor(), {});
    auto got = drive(client.send(http::verb::get, server.url("/")));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(c.expected)) << got.error().report();
  }
}

TEST_F(HttpTest, RedirectsAreReturnedNotFollowed) {
  CannedServer server(io_);
  auto serving = runtime::spawn<void>(
      io_.get_executor(), server.serve(1, "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n"));
  HttpClient client(io_.get_executor(), {});
  auto got = drive(client.send(http::verb::get, server.url("/")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result_int(), 302u);
  EXPECT_EQ(server.requests.size(), 1u);
}

TEST_F(HttpTest, ProxyTunnelCarriesTheRequestAndKeepsBytesAfterTheAnswer) {
  // The "proxy" answers the CONNECT and, in the same write, the tunnelled server's answer.
  CannedServer proxy(io_);
  auto serving = runtime::spawn<void>(
      io_.get_executor(),
      proxy.serve(1, "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"));
  HttpClientConfig config;
  config.proxy_url = "http://user:secret@127.0.0.1:" + std::to_string(proxy.acceptor.local_endpoint().port());
  HttpClient client(io_.get_executor(), config);
  auto got = drive(client.send(http::verb::get, "http://[::1]:8080/x"));
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(got->result_int(), 204u);
  EXPECT_EQ(proxy.requests.at(0),
            "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]\r\nProxy-Connection: Keep-Alive\r\n"
            "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
}

TEST_F(HttpTest, ProxyRefusalNamesTheStatusButNotThePassword) {
  CannedServer proxy(io_);
  auto serving = runtime::spawn<void>(
      io_.get_executor(), proxy.serve(1, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"));
  HttpClientConfig config;
  config.proxy_url = "http://user:secret@127.0.0.1:" + std::to_string(proxy.acceptor.local_endpoint().port());
  HttpClient client(io_.get_executor(), config);
  auto got = drive(client.send(http::verb::get, "http://127.0.0.1:9/"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().report().find("407 Proxy Authentication Required"), std::string::npos);
  EXPECT_EQ(got.error().report().find("secret"), std::string::npos);
  EXPECT_EQ(got.error().debug_structure().find("secret"), std::string::npos);
}

// An HTTPS server for one request: TLS with a certificate of the test CA for 127.0.0.1.
Awaitable<void> serve_https_once(tcp::acceptor& acceptor, std::shared_ptr<const tls::X509ServerCredentials> creds,
                                 std::string answer, bool close_notify, std::string* request) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto plain = TcpStream::adopt(std::move(socket));
  if (!plain) co_return;
  auto secured = co_await TlsStream::accept(std::move(*plain), creds);
  if (!secured) co_return;
  std::uint8_t buf[4096];
  while (request->find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*secured)->read_some(buf);
    if (!n || *n == 0) co_return;
    request->append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)co_await (*secured)->write_one(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
  if (close_notify) (void)co_await (*secured)->shutdown();
  (*secured)->close();
}

TEST_F(HttpTest, HttpsRequestsAreCheckedAgainstTheTrustAndTruncationIsAnError) {
  test_ca::TestCa ca;
  const auto issued = ca.issue({}, {"127.0.0.1"});
  auto creds = tls::X509ServerCredentials::from_pem(issued.chain_pem, issued.key_pem);
  ASSERT_TRUE(creds);
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/q";
  HttpClientConfig config;
  config.tls = *CaRootsConfig::public_roots({ca.der()}).client_config();
  HttpClient client(io_.get_executor(), config);

  std::string request;
  auto serving = runtime::spawn<void>(
      io_.get_executor(), serve_https_once(acceptor, *creds, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, &request));
  auto got = drive(client.send(http::verb::get, url));
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(got->body(), "ok");
  EXPECT_EQ(request.rfind("GET /q HTTP/1.1\r\n", 0), 0u);

  // A body that is read until the end of the connection must end with the close notification.
  request.clear();
  auto cut = runtime::spawn<void>(io_.get_executor(),
                                  serve_https_once(acceptor, *creds, "HTTP/1.1 200 OK\r\n\r\npartial", false, &request));
  auto truncated = drive(client.send(http::verb::get, url));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().has_cause(StreamErrc::TruncatedTls)) << truncated.error().report();

  HttpClient untrusting(io_.get_executor(), HttpClientConfig{*CaRootsConfig::public_roots().client_config(), {}, {}, {}});
  auto refused_server = runtime::spawn<void>(io_.get_executor(),
                                             serve_https_once(acceptor, *creds, "HTTP/1.1 200 OK\r\n\r\n", true, &request));
  auto refused = drive(untrusting.send(http::verb::get, url));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has_cause(StreamErrc::TlsUnknownIssuer)) << refused.error().report();
}

TEST(UrlTest, TextHelpers) {
  struct PortCase {
    const char* url;
    std::optional<std::uint16_t> port;
  };
  for (const auto& c : {PortCase{"wss://h/", 443}, PortCase{"ws://h/", 80}, PortCase{"https://h:8443/", 8443},
                        PortCase{"http://h/", 80}, PortCase{"socks5://h/", std::nullopt},
                        PortCase{"socks5://h:1080/", 1080}, PortCase{"ftp://h/", std::nullopt},
                        PortCase{"file:///x", std::nullopt}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_port(*boost::urls::parse_uri(c.url)), c.port);
  }
  struct RedactCase {
    const char* in;
    const char* out;
  };
  for (const auto& c : {RedactCase{"http://user:pw@proxy:8080/", "http://user@proxy:8080/"},
                        RedactCase{"http://user@proxy/", "http://user@proxy/"},
                        RedactCase{"http://proxy:8080/a@b", "http://proxy:8080/a@b"},
                        RedactCase{"not a url :pw@x", "not a url @x"},
                        RedactCase{"https://u:p:q@h", "https://u@h"}}) {
    EXPECT_EQ(url_without_password(c.in), c.out) << c.in;
  }
  EXPECT_EQ(basic_proxy_authorization(*boost::urls::parse_uri("http://user@p/")), "Basic dXNlcjo=");
  EXPECT_EQ(basic_proxy_authorization(*boost::urls::parse_uri("http://p/")), std::nullopt);
  EXPECT_EQ(status_text(407), "407 Proxy Authentication Required");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(url_host_text(*boost::urls::parse_uri("http://[::1]:80/")), "[::1]");
  EXPECT_EQ(url_host_bare(*boost::urls::parse_uri("http://[::1]:80/")), "::1");
}

}  // namespace
}  // namespace pellok_http
