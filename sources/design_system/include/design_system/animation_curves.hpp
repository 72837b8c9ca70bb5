#pragma once
// The timing curves of the product's animations, as functions of progress (or
// elapsed time for the spring) to the share of the way covered. Pure; any thread.
//
//   ease_in        cubic Bézier (0.42, 0) (1, 1)
//   ease_out       cubic Bézier (0, 0) (0.58, 1)
//   ease_in_out    cubic Bézier (0.42, 0) (0.58, 1)
//   spring         critically damped, no bounce: x(t) = 1 − (1 + ωt)·e^(−ωt),
//                  ω = 2π / response; it counts as settled once within 0.001
//                  of the end (about 1.47 responses)

#include <chrono>

namespace design_system {

double ease_in(double progress);
double ease_out(double progress);
double ease_in_out(double progress);

/// The spring's share of the way after `elapsed` seconds (0 before it starts).
double spring(double elapsed, double response);
/// Whether the spring has come to rest after `elapsed` seconds.
bool spring_settled(double elapsed, double response);

/// A progress in [0, 1]: elapsed / length, clamped.
double progress_of(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds length);

}  // namespace design_system
