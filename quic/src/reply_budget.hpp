#pragma once
// How many stateless replies (resets, refusals, version negotiation) the endpoint may send: a
// token bucket that refills at a steady rate up to a burst. A flood of junk then costs the
// endpoint a bounded trickle of answers instead of one answer per datagram. Takes time as an
// argument (nanoseconds on the endpoint's clock); no I/O.

#include <cstdint>

namespace quic::detail {

class ReplyBudget {
 public:
  // `per_second` replies a second on average, at most `burst` at once. A rate of 0 allows no
  // replies; the bucket starts full at `now`.
  ReplyBudget(std::uint32_t per_second, std::uint32_t burst, std::uint64_t now);

  // True when a reply may go out at `now` (and counts it).
  bool take(std::uint64_t now);

 private:
  void refill(std::uint64_t now);

  std::uint64_t per_second_;
  std::uint64_t capacity_;  // burst, in nanosecond-tokens (one reply = 1e9)
  std::uint64_t level_;
  std::uint64_t last_;
};

}  // namespace quic::detail
