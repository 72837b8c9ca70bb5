/*
 * Spreads a delay at random to within about 20 percent of its value on either side, drawing from a
 * generator that each thread seeds once from the crypto module.
 */
#include "pellok_dns/stagger.hpp"

#include <chrono>
#include <limits>
#include <random>

#include "crypto/random.hpp"

namespace pellok_dns {
namespace {

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator([] {
    const auto seed = crypto::random_array<8>();
    std::uint64_t s = 0;
    for (auto b : seed) s = (s << 8) | b;
    return s;
  }());
  return generator;
}

}  // namespace

runtime::Duration stagger_delay(std::uint64_t delay_ms) {
  if (delay_ms == 0) return runtime::Duration::zero();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates, because a wrapped product would give an arbitrary width.
  const std::uint64_t product = delay_ms > kMax / 40 ? kMax : delay_ms * 40;
  // 200 ms gives a width of 80 and a base of 160, so the result lies between 160 and 239 ms.
  const std::uint64_t width = product / 100;
  // Delays of 1 and 2 ms leave here unchanged; the modulo below must not see a zero width.
  if (width == 0) return std::chrono::milliseconds(delay_ms);
  const std::uint64_t r = thread_generator()() % width;
  const std::uint64_t base = delay_ms - width / 2;
  const std::uint64_t total = base > kMax - r ? kMax : base + r;
  // Beyond what a duration in nanoseconds holds, the delay is as long as it can be.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(total, kMaxMs)));
}

}  // namespace pellok_dns
