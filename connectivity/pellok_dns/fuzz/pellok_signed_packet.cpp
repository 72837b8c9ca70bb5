// Outside bytes as a relay payload for a fixed key (first byte even), or as a
// DNS message whose answers are signed into a packet and read back as
// discovery records (first byte odd).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pellok_dns/beacon.hpp"
#include "pellok_dns/endpoint_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    return pellok_base::SecretKey::from_bytes(seed);
  }();
  const auto input = std::span(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto packet = pellok_dns::SignedPacket::from_relay_payload(key.public_key(), input);
    if (packet) (void)pellok_dns::EndpointInfo::from_signed_packet(*packet);
    return 0;
  }
  const auto message = pellok_dns::decode(input);
  if (!message) return 0;
  const auto packet = pellok_dns::SignedPacket::create(key, message->answers);
  if (!packet) return 0;
  const auto again = pellok_dns::SignedPacket::from_relay_payload(key.public_key(), packet->relay_payload());
  if (!again || !(*again == *packet)) __builtin_trap();
  const auto info = pellok_dns::EndpointInfo::from_signed_packet(*packet);
  if (info) {
    const auto written = info->to_signed_packet(key, 30);
    if (written) {
      const auto read = pellok_dns::EndpointInfo::from_signed_packet(*written);
      if (!read || !(*read == *info)) __builtin_trap();
    }
  }
  return 0;
}
