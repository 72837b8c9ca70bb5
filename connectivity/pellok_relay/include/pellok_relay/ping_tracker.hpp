#pragma once
// The one liveness ping a relay connection may have outstanding: its payload, how long to wait
// for the echoing pong (three round-trip times, at least 500 ms and at most `max_timeout`; the
// maximum before any round trip was measured), and the round-trip time measured by the pong.
//
// Threads: owned by the connected loop of one relay connection; times come from the runtime
// kit's current clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace pellok_relay {

class PingTracker {
 public:
  static constexpr std::chrono::milliseconds kMinTimeout{500};

  explicit PingTracker(runtime::Duration max_timeout = std::chrono::seconds(5));

  // Starts a ping and returns its 8 random bytes; a ping still outstanding is forgotten.
  std::array<std::uint8_t, 8> new_ping();
  // Completes once the outstanding ping's deadline has passed, and clears it then; never
  // completes while no ping is outstanding when it starts.
  runtime::Awaitable<void> timeout();
  // A pong: when it echoes the outstanding ping, the round-trip time is measured and the ping
  // cleared; any other pong changes nothing.
  void pong_received(const std::array<std::uint8_t, 8>& data);

  [[nodiscard]] std::optional<runtime::Duration> last_rtt() const noexcept { return last_rtt_; }
  [[nodiscard]] bool outstanding() const noexcept { return outstanding_.has_value(); }
  [[nodiscard]] std::optional<runtime::Instant> deadline() const noexcept;

 private:
  struct Outstanding {
    std::array<std::uint8_t, 8> data;
    runtime::Instant deadline;
    runtime::Instant sent_at;
  };
  runtime::Duration max_timeout_;
  std::optional<runtime::Duration> last_rtt_;
  std::optional<Outstanding> outstanding_;
};

}  // namespace pellok_relay
