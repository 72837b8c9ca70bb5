/*
 * Recognises the QUIC handshake a datagram belongs to and remembers where that handshake has been
 * sent. handshake_of() yields the key; route() then merges the current destinations with the
 * recorded ones, so the set for a handshake grows until the handshake is forgotten.
 */
#include "handshake_routes.hpp"

#include <algorithm>

#include "encoding/binary.hpp"

namespace pellok {

namespace {

// The source connection ID of a long-header packet: flags, version, DCID length and DCID, then
// SCID length and SCID.
std::optional<HandshakeKey> long_header_scid(std::span<const std::uint8_t> packet) {
  encoding::Reader r(packet);
  const auto flags = r.read_u8();
  // The reader is bounds-checked at each step, so a truncated packet gives no key.
  if (!flags || (*flags & 0x80) == 0) return std::nullopt;
  if (!r.skip(4)) return std::nullopt;  // version
  const auto dcid_len = r.read_u8();
  if (!dcid_len || !r.skip(*dcid_len)) return std::nullopt;
  const auto scid_len = r.read_u8();
  if (!scid_len || *scid_len == 0) return std::nullopt;
  const auto scid = r.read_bytes(*scid_len);
  if (!scid) return std::nullopt;
  return HandshakeKey(scid->begin(), scid->end());  // bytes, not text
}

}  // namespace

std::optional<HandshakeKey> handshake_of(std::span<const std::uint8_t> datagram,
                                         std::optional<std::size_t> segment_size) {
  // Without a usable segment size the whole datagram is one segment. With 3000 bytes and a size of
  // 1200, segments start at 0, 1200 and 2400, the last being 600 long.
  const std::size_t stride = segment_size && *segment_size > 0 ? *segment_size : datagram.size();
  for (std::size_t off = 0; off < datagram.size(); off += stride) {
    const auto segment = datagram.subspan(off, std::min(stride, datagram.size() - off));
    if ((segment[0] & 0x80) == 0) continue;  // a short header: no handshake here
    return long_header_scid(segment);
  }
  return std::nullopt;
}

std::vector<TransportAddr> HandshakeRoutes::route(const HandshakeKey& key, std::vector<TransportAddr> current,
                                                  runtime::Instant now) {
  // Expiry runs before the lookup, so a key idle for exactly kForgetAfter starts again with no old
  // destinations.
  std::erase_if(handshakes_, [&](const auto& kv) { return kv.second.last_sent + kForgetAfter <= now; });
  auto it = handshakes_.find(key);
  if (it == handshakes_.end()) {
    if (handshakes_.size() >= kMaxHandshakes) {
      handshakes_.erase(std::min_element(handshakes_.begin(), handshakes_.end(), [](const auto& a, const auto& b) {
        return a.second.last_sent < b.second.last_sent;
      }));
    }
    it = handshakes_.emplace(key, Handshake{{}, now}).first;
  }
  auto& handshake = it->second;
  handshake.last_sent = now;
  for (const auto& a : current) {
    if (std::find(handshake.destinations.begin(), handshake.destinations.end(), a) == handshake.destinations.end()) {
      handshake.destinations.push_back(a);
    }
  }
  // With A and B recorded and B, C current, the record becomes A, B, C and the result is B, C, A.
  for (const auto& a : handshake.destinations) {
    if (std::find(current.begin(), current.end(), a) == current.end()) current.push_back(a);
  }
  return current;
}

}  // namespace pellok
