/*
 * Holds the state behind the connecting field and turns it into shader arguments for a given
 * moment. Times are kept as seconds since started_at, so progress changes, touches and waves can
 * all be compared with the drawing time t. Setters and drag calls record what happened and when;
 * level and arguments then compute the picture from that record without altering it, so the same t
 * and size give the same result until the next input.
 */
#include "design_system/connecting_field_model.hpp"

#include <algorithm>
#include <cmath>

namespace design_system {

namespace {

constexpr double transition_length = 0.8;  // seconds a progress change eases over
// With the limit below, the floor stops rising after 6.6 seconds.
constexpr double floor_rate = 12.0;         // the level's floor reaches 1 at t = 12 …
constexpr double floor_limit = 0.55;        // … but stops at 0.55
constexpr double title_delay = 0.7;
constexpr double title_length = 0.6;
constexpr double title_rise = 6.0;

double distance(QPointF a, QPointF b) {
  return std::hypot(a.x() - b.x(), a.y() - b.y());
}

double clamp01(double x) {
  return std::clamp(x, 0.0, 1.0);
}

// 1 − (1 − c)³, the ease-out the fades share.
double ease_out_cubic(double c) {
  const double u = 1.0 - clamp01(c);
  return 1.0 - u * u * u;
}

}  // namespace

double smoothstep(double x) {
  x = clamp01(x);
  return x * x * (3.0 - 2.0 * x);
}

ConnectingFieldModel::ConnectingFieldModel(double progress, runtime::WallTime started_at, float pattern)
    : progress_(progress), clock_{started_at, pattern}, stage_{progress, progress, std::nullopt} {}

double ConnectingFieldModel::elapsed(runtime::WallTime now) const {
  return std::chrono::duration<double>(now - clock_.started_at).count();
}

double ConnectingFieldModel::draw_time(std::optional<runtime::WallTime> now) const {
  return now ? elapsed(*now) : still_time;
}

double ConnectingFieldModel::stage_level(double t) const {
  // Without a change there is nothing to ease. Afterwards, a move from 0.2 to 0.6 stands at 0.4
  // when 0.4 of its 0.8 seconds have passed, and stays at 0.6 once they are over.
  if (!stage_.changed_at) return progress_;
  return stage_.from + (stage_.to - stage_.from) * smoothstep((t - *stage_.changed_at) / transition_length);
}

double ConnectingFieldModel::level(double t) const {
  // The floor lets the level creep up though no progress is reported: at t = 3 it is 0.25, which
  // wins over a progress of 0.1 but not over 0.8.
  return std::min(1.0, std::max(stage_level(t), std::min(t / floor_rate, floor_limit)));
}

void ConnectingFieldModel::set_progress(double progress, runtime::WallTime now) {
  const double t = elapsed(now);
  // The transition under way continues from where it is now, without a jump.
  const double current = stage_.changed_at ? stage_level(t) : stage_.from;
  // Written after the current level has been read, since stage_level works from the values
  // replaced here.
  stage_ = {current, progress, t};
  progress_ = progress;
}

void ConnectingFieldModel::drag_changed(QPointF p, runtime::WallTime now, bool reduce_motion) {
  if (reduce_motion) return;
  const double t = elapsed(now);
  // The first contact, or one after a lift, begins a new stroke and sows nothing yet. A lifted_at
  // of 0 means that the stroke is still down.
  if (!touch_.landed_at || touch_.lifted_at != 0) {
    touch_.landed_at = t;
    touch_.lifted_at = 0;
    touch_.point = p;
    touch_.stroke_start = p;
    touch_.last_sown = p;
    return;
  }
  touch_.point = p;
  // Spacing waves by distance keeps their density independent of how often move events arrive.
  if (distance(touch_.last_sown, p) > sowing_distance) {
    touch_.last_sown = p;
    sow({p, t, 0.4f});
  }
}

void ConnectingFieldModel::drag_ended(QPointF p, runtime::WallTime now, bool reduce_motion) {
  if (reduce_motion) return;
  const double t = elapsed(now);
  touch_.point = p;
  touch_.lifted_at = t;
  // Each stroke leaves a wave at its end, at full strength for a tap. The test compares the start
  // with the end, not the path, so a stroke that returns to its origin counts as a tap.
  sow({p, t, distance(touch_.stroke_start, p) < tap_distance ? 1.0f : 0.4f});
}

void ConnectingFieldModel::sow(ConnectingFieldWave wave) {
  touch_.waves.push_back(wave);
  // New waves go to the back, so the oldest are dropped from the front and at most max_waves
  // remain.
  if (touch_.waves.size() > max_waves) {
    touch_.waves.erase(touch_.waves.begin(),
                       touch_.waves.begin() + static_cast<std::ptrdiff_t>(touch_.waves.size() - max_waves));
  }
}

double ConnectingFieldModel::title_reveal(double t) {
  // Hidden until 0.7 seconds and complete at 1.3. At 1.0 the fraction is 0.5 and the reveal 0.875,
  // which leaves title_offset at 0.75.
  return ease_out_cubic((t - title_delay) / title_length);
}

double ConnectingFieldModel::title_offset(double t) {
  return (1.0 - title_reveal(t)) * title_rise;
}

std::array<ShaderArgument, ConnectingFieldModel::argument_count> ConnectingFieldModel::arguments(QSizeF size,
                                                                                                 double t) const {
  const double l = level(t);
  const auto ft = static_cast<float>(t);
  std::array<ShaderArgument, argument_count> a;
  // The values carry no names, so their positions are the contract with the shading code and must
  // not be reordered.
  a[0] = ShaderArgument::pair(static_cast<float>(size.width()), static_cast<float>(size.height()));
  a[1] = ShaderArgument::scalar(ft);
  a[2] = ShaderArgument::scalar(std::fmod(ft * 0.035f + clock_.pattern, 3.0f));
  // The pattern drifts slowly and wraps at 3: a start of 2.5 stands at 0.2 after 20 seconds.
  a[3] = ShaderArgument::scalar(static_cast<float>(l * 0.45 + 0.5));
  // As the level goes from 0 to 1, this value runs from 0.5 to 0.95 and the next from 0.45 to 1.7.
  a[4] = ShaderArgument::scalar(static_cast<float>(l * 1.25 + 0.45));
  a[5] = ShaderArgument::scalar(static_cast<float>(ease_out_cubic(t / 1.5)));
  // Fades in from 0 over 1.5 seconds; the one after it starts at 0.35 and takes 2.2.
  a[6] = ShaderArgument::scalar(static_cast<float>(0.35 + 0.65 * ease_out_cubic(t / 2.2)));
  a[7] = touch_.landed_at ? ShaderArgument::quadruple(static_cast<float>(touch_.point.x()),
                                                      static_cast<float>(touch_.point.y()),
                                                      static_cast<float>(*touch_.landed_at),
                                                      static_cast<float>(touch_.lifted_at))
                          : ShaderArgument::quadruple(0, 0, 0, 0);
  for (std::size_t i = 0; i < max_waves; ++i) {
    if (i < touch_.waves.size()) {
      const auto& w = touch_.waves[i];
      a[8 + i] = ShaderArgument::quadruple(static_cast<float>(w.point.x()), static_cast<float>(w.point.y()),
                                           static_cast<float>(w.sent_at), w.strength);
    } else {
      // Unused slots are filled with zeros, so each of the max_waves places is set however few
      // waves there are.
      a[8 + i] = ShaderArgument::quadruple(0, 0, 0, 0);
    }
  }
  return a;
}

}  // namespace design_system
