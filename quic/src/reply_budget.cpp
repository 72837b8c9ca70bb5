#include "reply_budget.hpp"

#include <algorithm>

namespace quic::detail {

namespace {
// Tokens are counted in billionths of a reply, so a refill of one nanosecond at one reply a
// second is exact and no floating point is needed.
constexpr std::uint64_t kOne = 1'000'000'000;
}  // namespace

ReplyBudget::ReplyBudget(std::uint32_t per_second, std::uint32_t burst, std::uint64_t now)
    : per_second_(per_second),
      capacity_(std::uint64_t{std::max<std::uint32_t>(burst, 1)} * kOne),
      level_(per_second == 0 ? 0 : capacity_),
      last_(now) {}

void ReplyBudget::refill(std::uint64_t now) {
  if (now <= last_) return;
  const std::uint64_t elapsed = now - last_;
  last_ = now;
  if (per_second_ == 0) return;
  // elapsed * per_second without overflow: anything beyond the capacity is lost anyway.
  const std::uint64_t room = capacity_ - level_;
  const std::uint64_t gain = elapsed > room / per_second_ ? room : elapsed * per_second_;
  level_ += gain;
}

bool ReplyBudget::take(std::uint64_t now) {
  refill(now);
  if (level_ < kOne) return false;
  level_ -= kOne;
  return true;
}

}  // namespace quic::detail
