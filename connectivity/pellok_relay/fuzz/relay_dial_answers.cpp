// The answers a relay dial reads from outside: the proxy's answer to CONNECT (with any bytes
// past it) and the relay's answer to the WebSocket upgrade. The first byte picks whether the
// dial goes through a proxy; the rest is everything the far side sends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz_stream.hpp"
#include "pellok_relay/client.hpp"

namespace {

// Every TCP connection the dial opens reaches the same far side.
runtime::Awaitable<diagnostics::Result<std::unique_ptr<pellok_http::ByteStream>>> serve(
    std::span<const std::uint8_t> bytes) {
  co_return std::make_unique<pellok_relay::fuzz::ServerBytes>(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  pellok_relay::fuzz::FrozenTime time;
  static const auto tls = pellok_http::CaRootsConfig::public_roots().client_config().value();
  static const auto key = std::make_shared<const pellok_base::SecretKey>(
      pellok_base::SecretKey::from_bytes(std::array<std::uint8_t, 32>{9}));
  const std::span<const std::uint8_t> far_side(data + 1, size - 1);
  pellok_relay::StreamDialer dialer{pellok_dns::DnsResolver::create(),
                                    [far_side](boost::asio::ip::address, std::uint16_t) { return serve(far_side); }};
  pellok_relay::RelayClient settings{*pellok_base::RelayUrl::parse("http://127.0.0.1:3340/"),
                                     tls,
                                     (data[0] & 1) != 0 ? std::optional<std::string>("http://user:pw@127.0.0.1:8080")
                                                        : std::nullopt,
                                     std::nullopt,
                                     std::move(dialer),
                                     {},
                                     key};
  // The proxy's password never shows in an error.
  auto connected = time.run(pellok_relay::connect(settings));
  if (connected && !*connected && connected->error().to_string().find(":pw@") != std::string::npos) __builtin_trap();
  return 0;
}
