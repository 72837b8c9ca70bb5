// The client's handshake readers, from outside bytes: the first byte picks the reader. The
// payload readers and header parsers see the bytes as they are; the whole client handshake sees
// them as what the server sent over the WebSocket (answering a challenge, reading a denial).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_stream.hpp"
#include "pellok_relay/protos/handshake.hpp"
#include "pellok_relay/protos/relay.hpp"

namespace protos = pellok_relay::protos;

namespace {

const pellok_base::SecretKey& client_key() {
  static const auto key = pellok_base::SecretKey::from_bytes(std::array<std::uint8_t, 32>{7});
  return key;
}

void client_handshake(std::span<const std::uint8_t> server_bytes) {
  pellok_relay::fuzz::FrozenTime time;
  auto socket = std::make_unique<pellok_relay::ws::WebSocket>(
      std::make_unique<pellok_relay::fuzz::ServerBytes>(server_bytes), std::vector<std::uint8_t>{},
      pellok_relay::ws::Role::Client);
  auto shook = time.run(protos::client_handshake(*socket, client_key()));
  // A denial always carries its reason.
  if (shook && !*shook && shook->error().is(protos::HandshakeErrc::ServerDeniedAuth) &&
      !protos::denial_reason(shook->error())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0: {
      (void)protos::read_denial_reason(rest);
      std::array<std::uint8_t, protos::kChallengeSize> challenge{};
      (void)protos::verify_client_auth_payload(rest, challenge);
      break;
    }
    case 1: {
      if (auto auth = protos::parse_client_auth_header(text)) {
        // What parses writes back to the same text.
        if (protos::client_auth_header(*auth) != text) __builtin_trap();
        std::array<std::uint8_t, 32> exported{};
        (void)protos::verify_client_auth(*auth, exported);
      }
      break;
    }
    case 2:
      if (auto version = protos::parse_version(text); version && protos::token(*version) != text) __builtin_trap();
      break;
    default:
      client_handshake(rest);
      break;
  }
  return 0;
}
