/*
 * Turns byte counts and durations into decimal rates, and finds a median by sorting its own copy
 * of the values.
 */
#include "bench_support/figures.hpp"

#include <algorithm>

namespace bench_support {

double mb_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double gbit_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) * 8 / 1e9 / std::chrono::duration<double>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Four values give index 2, and so do five.
  return values[values.size() / 2];
}

}  // namespace bench_support
