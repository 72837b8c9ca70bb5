// WebSocket framing and the relay connection's reading of it, from outside bytes: everything a
// relay server could send after the upgrade, read message by message until the stream ends or
// breaks. The first byte picks the protocol version.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_stream.hpp"
#include "pellok_relay/client_conn.hpp"

namespace protos = pellok_relay::protos;

namespace {

runtime::Awaitable<void> read_all(pellok_relay::RelayClientConn& conn) {
  // Bounded: each message takes at least two bytes of the input.
  for (int i = 0; i < 100000; ++i) {
    auto next = co_await conn.recv();
    if (!next || !*next) co_return;
    // Queue an answer to every ping, as the connected loop does.
    if (const auto* ping = std::get_if<protos::Ping>(&**next)) {
      (void)conn.send(protos::ClientToRelayMessage{protos::Pong{ping->data}});
      (void)co_await conn.flush();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  pellok_relay::fuzz::FrozenTime time;
  const auto version = (data[0] & 1) != 0 ? protos::ProtocolVersion::V2 : protos::ProtocolVersion::V1;
  // Bytes past the upgrade answer come first, as leftover of the head read.
  const std::size_t leftover = size > 1 ? data[0] % (size - 1) : 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  auto socket = std::make_unique<pellok_relay::ws::WebSocket>(
      std::make_unique<pellok_relay::fuzz::ServerBytes>(rest.subspan(leftover)),
      std::vector<std::uint8_t>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(leftover)),
      pellok_relay::ws::Role::Client);
  pellok_relay::RelayClientConn conn(std::move(socket), pellok_relay::KeyCache(16), version);
  (void)time.run(read_all(conn));
  return 0;
}
