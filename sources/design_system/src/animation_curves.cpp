/*
 * Maps progress or elapsed time to animation values. Callers turn a time into a fraction with
 * progress_of and pass it to an easing curve, each built once on first use; the spring takes
 * elapsed time directly and has no fixed end, hence its separate settled test.
 */
#include "design_system/animation_curves.hpp"

#include <QEasingCurve>
#include <QPointF>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace design_system {

namespace {

QEasingCurve bezier(double x1, double y1, double x2, double y2) {
  QEasingCurve c(QEasingCurve::BezierSpline);
  c.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return c;
}

constexpr double settled_distance = 0.001;

}  // namespace

double ease_in(double progress) {
  static const QEasingCurve curve = bezier(0.42, 0, 1, 1);
  return curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

double ease_out(double progress) {
  static const QEasingCurve curve = bezier(0, 0, 0.58, 1);
  return curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

double ease_in_out(double progress) {
  static const QEasingCurve curve = bezier(0.42, 0, 0.58, 1);
  return curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

// Approaches 1 without overshooting. Both arguments share one unit and response must be above
// zero. After one full response wt is 2π and the value about 0.986; spring_settled turns true near
// 1.47 responses.
double spring(double elapsed, double response) {
  if (elapsed <= 0) return 0.0;
  const double wt = 2.0 * std::numbers::pi / response * elapsed;
  return 1.0 - (1.0 + wt) * std::exp(-wt);
}

bool spring_settled(double elapsed, double response) {
  return 1.0 - spring(elapsed, response) < settled_distance;
}

double progress_of(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds length) {
  // A length of zero or less counts as finished, which also avoids the division. Otherwise 50 ms
  // of 200 ms gives 0.25.
  if (length <= std::chrono::nanoseconds::zero()) return 1.0;
  return std::clamp(std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(length), 0.0, 1.0);
}

}  // namespace design_system
