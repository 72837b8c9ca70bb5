/*
 * Runs one coroutine to its end on a private io_context, turning each step's outcome into a
 * string: a failed connect or flush gives that error's report, and the frame read back decides the
 * rest.
 */
#include "relay_dial.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <variant>

#include "coroutine_harness/drive.hpp"
#include "pellok_relay/client.hpp"
#include "pellok_relay/protos/relay.hpp"

namespace servers {

std::string relay_dial(const std::string& url, std::shared_ptr<const pellok_http::TlsClientConfig> tls) {
  boost::asio::io_context io;
  const pellok_relay::RelayClient settings{
      *pellok_relay::RelayUrl::parse(url),
      std::move(tls),
      std::nullopt,
      std::nullopt,
      pellok_relay::StreamDialer{pellok_dns::DnsResolver::create()},
      {},
      std::make_shared<const pellok_relay::SecretKey>(pellok_relay::SecretKey::generate())};
  // The lambda captures nothing and gets the settings by pointer; they live on this stack frame,
  // which stays until drive returns.
  return coroutine_harness::drive(
      io,
      [](const pellok_relay::RelayClient* c) -> runtime::Awaitable<std::string> {
        auto r = co_await pellok_relay::connect(*c);
        if (!r) co_return r.error().report();
        (void)r->conn->send(pellok_relay::protos::Ping{{1, 2, 3, 4, 5, 6, 7, 8}});
        if (auto f = co_await r->conn->flush(); !f) co_return f.error().report();
        auto frame = co_await r->conn->recv();
        // Only the first frame received counts: a failed read, an empty result or another frame
        // type all end as "no pong", and the pong's eight bytes are not compared with the ping's.
        if (!frame || !*frame || !std::holds_alternative<pellok_relay::protos::Pong>(**frame)) co_return "no pong";
        co_return "ok";
      }(&settings),
      std::chrono::seconds(60));
}

}  // namespace servers
