/*
 * Turns a session request into its 99 wire bytes and back: group key at 0, signature at 32, port
 * at 96 with the high byte first, flows at 98.
 */
#include "session_request.hpp"

#include <algorithm>

namespace ambrel_core::session {

std::array<std::uint8_t, SessionRequest::kSize> SessionRequest::encode() const {
  std::array<std::uint8_t, kSize> out{};
  auto it = std::copy(group_key.begin(), group_key.end(), out.begin());
  it = std::copy(signature.begin(), signature.end(), it);
  *it++ = static_cast<std::uint8_t>(port >> 8);
  *it++ = static_cast<std::uint8_t>(port & 0xff);
  *it = flows;
  return out;
}

std::optional<SessionRequest> SessionRequest::decode(std::span<const std::uint8_t> b) {
  if (b.size() != kSize) return std::nullopt;
  SessionRequest r;
  std::copy_n(b.begin(), 32, r.group_key.begin());
  std::copy_n(b.begin() + 32, 64, r.signature.begin());
  // Port 8080 travels as 0x1f 0x90 and comes back as (0x1f << 8) | 0x90.
  r.port = static_cast<std::uint16_t>((b[96] << 8) | b[97]);
  r.flows = b[98];
  return r;
}

std::array<std::uint8_t, 96> SessionRequest::proof() const {
  std::array<std::uint8_t, 96> out{};
  // The inner copy runs first and returns the position after the signature, where the key goes.
  std::copy(group_key.begin(), group_key.end(), std::copy(signature.begin(), signature.end(), out.begin()));
  return out;
}

}  // namespace ambrel_core::session
