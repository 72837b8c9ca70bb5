/*
 * Tracks one outstanding ping at a time and derives its time limit from the last measured round
 * trip. new_ping() supplies the bytes to send, and then either pong_received() with the same bytes
 * or timeout() clears the ping.
 */
#include "pellok_relay/ping_tracker.hpp"

#include <algorithm>

#include "crypto/random.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/time.hpp"

namespace pellok_relay {

PingTracker::PingTracker(runtime::Duration max_timeout)
    : max_timeout_(std::max<runtime::Duration>(max_timeout, kMinTimeout)) {}

std::array<std::uint8_t, 8> PingTracker::new_ping() {
  runtime::Duration wait = max_timeout_;
  // Three round trips are allowed, within the limits: 2 s measured gives 6 s if the maximum
  // permits. The constructor keeps max_timeout_ at or above kMinTimeout, as std::clamp requires.
  if (last_rtt_) wait = std::clamp<runtime::Duration>(*last_rtt_ * 3, kMinTimeout, max_timeout_);
  const auto now = runtime::current_clock().now();
  const auto data = crypto::random_array<8>();
  // This replaces any earlier ping, whose pong will no longer match.
  outstanding_ = Outstanding{data, now + wait, now};
  return data;
}

std::optional<runtime::Instant> PingTracker::deadline() const noexcept {
  if (!outstanding_) return std::nullopt;
  return outstanding_->deadline;
}

runtime::Awaitable<void> PingTracker::timeout() {
  if (!outstanding_) {
    // Nothing to time out: wait until the caller stops waiting.
    co_await runtime::CancellationToken().cancelled();
    co_return;
  }
  const auto deadline = outstanding_->deadline;
  co_await runtime::sleep_until(deadline);
  // A pong or a newer ping may have changed the state during the sleep, so only the ping that was
  // waited for is cleared.
  if (outstanding_ && outstanding_->deadline == deadline) outstanding_.reset();
}

void PingTracker::pong_received(const std::array<std::uint8_t, 8>& data) {
  if (!outstanding_ || outstanding_->data != data) return;
  const auto now = runtime::current_clock().now();
  last_rtt_ = now > outstanding_->sent_at ? now - outstanding_->sent_at : runtime::Duration::zero();
  outstanding_.reset();
}

}  // namespace pellok_relay
