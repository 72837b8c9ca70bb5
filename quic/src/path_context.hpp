#pragma once
// What the path mechanisms of one connection share: the settings both ends agreed to, the
// randomness they draw challenges from, and where they leave what they want sent (the outbox)
// and what happened (the notices). The connection takes both after each call; nothing here
// does I/O, reads a clock or wakes anyone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "diagnostics/result.hpp"
#include "extension_frames.hpp"
#include "packet_size_probe.hpp"
#include "quic/side.hpp"
#include "quic/path.hpp"

namespace quic::detail {

// Completion of one path opening, shared with the PathOpen handles that wait for it.
struct OpenSlot {
  std::optional<diagnostics::Result<void, PathError>> outcome;  // set once
  void complete(diagnostics::Result<void, PathError> r) {
    if (!outcome) outcome = std::move(r);
  }
};

// One message to be sent: to a given address (a path probe) or on whatever path carries
// traffic (to empty). `pad_to`: its datagram fills a packet of that many bytes (a probe of
// what the path carries).
struct Outgoing {
  std::optional<Address> to;
  ext::Message message;
  bool reliable = false;
  std::uint16_t pad_to = 0;
};

// The peer's NAT-traversal candidates changed (the sequence number of the one added).
struct PunchRequest {
  std::uint64_t sequence = 0;
};

// Something a reader of the connection's feeds learns of.
using Notice = std::variant<PathEvent, ObservedAddress, PunchRequest>;

// The time arithmetic of the path mechanisms: nanoseconds on the connection's clock.
inline std::uint64_t ns(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// An address a path may go to.
inline bool usable_remote(const Address& a) {
  if (a.port() == 0) return false;
  const auto ip = unmap(a).address();
  return !ip.is_unspecified() && !ip.is_multicast();
}

struct PathContext {
  using Random = std::function<void(std::span<std::uint8_t>)>;
  static constexpr std::uint64_t kMaxSequence = ext::kMaxVarint;

  PathContext(Side s, const PathConfig& c, std::chrono::nanoseconds rtt, Random r)
      : side(s), config(c), initial_rtt(rtt), random(std::move(r)) {}

  Side side;
  PathConfig config;
  std::chrono::nanoseconds initial_rtt;
  Random random;

  // Agreed in the handshake (see PathTable::start).
  bool started = false;
  bool multipath = false;
  bool nat = false;
  bool send_reports = false;
  bool receive_reports = false;
  std::uint32_t max_paths = 1;
  std::uint32_t max_nat_addresses = 0;
  // How large each path's packets start and which larger sizes are probed.
  PacketSizes packet_sizes;
  // The connection ended: nothing is sent or opened any more.
  bool closed = false;

  std::vector<Outgoing> outbox;
  std::vector<Notice> notices;

  void send(Outgoing o) { outbox.push_back(std::move(o)); }
  void notice(Notice n) { notices.push_back(std::move(n)); }
  ext::ChallengeData challenge_data() {
    ext::ChallengeData d{};
    random(d);
    return d;
  }
};

}  // namespace quic::detail
