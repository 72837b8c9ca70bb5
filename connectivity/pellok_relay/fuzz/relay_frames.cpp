// Relay frames as a relay server sends them, from outside bytes: the first byte picks the
// protocol version and whether keys go through a cache; the rest is one received message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "pellok_relay/protos/frame_type.hpp"
#include "pellok_relay/protos/relay.hpp"
#include "pellok_relay/relay_map.hpp"

namespace protos = pellok_relay::protos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto version = (data[0] & 1) != 0 ? protos::ProtocolVersion::V2 : protos::ProtocolVersion::V1;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const pellok_relay::SharedBytes message(std::vector<std::uint8_t>(body.begin(), body.end()));
  pellok_relay::KeyCache cache(4);
  for (int pass = 0; pass < 2; ++pass) {
    auto decoded = protos::decode(message, version, (data[0] & 2) != 0 ? &cache : nullptr);
    if (!decoded) continue;
    // Received datagrams are a view into the message, never more than it.
    if (const auto* in = std::get_if<protos::IncomingDatagrams>(&*decoded)) {
      if (in->datagrams.contents.size() > message.size()) __builtin_trap();
    }
    if (const auto* status = std::get_if<protos::Status>(&*decoded)) {
      if (version != protos::ProtocolVersion::V2) __builtin_trap();
      (void)status->known();
    }
  }
  if (auto type = protos::read_frame_type(body)) {
    if (static_cast<std::uint32_t>(type->type) > protos::kMaxFrameType) __builtin_trap();
    if (type->rest.size() >= body.size()) __builtin_trap();
  }
  (void)protos::check_utf8(body);
  return 0;
}
