#pragma once
// The figures benchmarks print: rates of bytes over a duration, and the median of rounds.

#include <chrono>
#include <cstdint>
#include <vector>

namespace bench_support {

// Megabytes (10^6 bytes) per second.
double mb_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration d);
// Gigabits (10^9 bits) per second.
double gbit_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration d);
// The middle value (the upper one of an even count); `values` must not be empty.
double median(std::vector<double> values);

}  // namespace bench_support
