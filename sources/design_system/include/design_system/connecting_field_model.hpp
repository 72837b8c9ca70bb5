#pragma once
// The state behind the connecting field (connecting_field.hpp): the clock it
// counts time from, the stage of its level and the touches that sow waves, and
// the fourteen arguments its colour function receives. A pure core: every
// handler takes "now" from its caller (the view passes the kit clock's wall
// time), reads no clock and draws nothing.
//
// Times inside the state are elapsed times t in seconds since `clock.started_at`.
// Points are in the field's own coordinates (device-independent pixels, origin
// at the top left), the space of the size handed to arguments().
//
// Threads: one thread at a time (the view uses it on the main thread).

#include <QPointF>
#include <QSizeF>

#include <array>
#include <optional>
#include <vector>

#include "design_system/shader_arguments.hpp"
#include "runtime/clock.hpp"

namespace design_system {

struct ConnectingFieldClock {
  runtime::WallTime started_at;  ///< the reference instant of every elapsed time
  float pattern = 0;             ///< offset of the slow pattern phase, in [0, 3)
};

struct ConnectingFieldStage {
  double from = 0;                     ///< level at the start of the current transition
  double to = 0;                       ///< level at its end (the newest progress)
  std::optional<double> changed_at;    ///< when the last progress change arrived
  friend bool operator==(const ConnectingFieldStage&, const ConnectingFieldStage&) = default;
};

struct ConnectingFieldWave {
  QPointF point;
  double sent_at = 0;
  float strength = 0;  ///< 1.0 for a tap, 0.4 otherwise
  friend bool operator==(const ConnectingFieldWave&, const ConnectingFieldWave&) = default;
};

struct ConnectingFieldTouch {
  std::optional<double> landed_at;  ///< absent until the first touch
  double lifted_at = 0;             ///< 0 while a finger is down
  QPointF point;
  QPointF stroke_start;
  QPointF last_sown;
  std::vector<ConnectingFieldWave> waves;  ///< at most 6, oldest first
};

class ConnectingFieldModel {
 public:
  static constexpr std::size_t argument_count = 14;
  static constexpr std::size_t max_waves = 6;
  /// The elapsed time drawn under Reduce Motion.
  static constexpr double still_time = 4.0;
  /// A drag sows a wave each time it has moved more than this from the last one.
  static constexpr double sowing_distance = 44.0;
  /// A stroke that ends closer than this to where it began is a tap.
  static constexpr double tap_distance = 12.0;

  /// A field first shown at `started_at` with the progress it was made with.
  ConnectingFieldModel(double progress, runtime::WallTime started_at, float pattern);

  /// Seconds from `started_at` to `now` (the handlers' t).
  double elapsed(runtime::WallTime now) const;
  /// t for drawing: the still time 4 when there is no reading (under Reduce
  /// Motion the clock is not read), else elapsed(*now).
  double draw_time(std::optional<runtime::WallTime> now) const;

  double progress() const { return progress_; }
  /// A change of progress (not called for the first value): the stage eases
  /// from the level reached at `now` to the new value over 0.8 s.
  void set_progress(double progress, runtime::WallTime now);
  /// A drag reported a change at `p`; ignored under Reduce Motion.
  void drag_changed(QPointF p, runtime::WallTime now, bool reduce_motion);
  /// A drag ended at `p`; ignored under Reduce Motion.
  void drag_ended(QPointF p, runtime::WallTime now, bool reduce_motion);

  /// S(t): the progress, or the eased transition once progress has changed.
  double stage_level(double t) const;
  /// L(t) = min(1, max(S(t), min(t / 12, 0.55))).
  double level(double t) const;
  /// The title's reveal r = 1 − (1 − c)³, c = (t − 0.7) / 0.6 clamped to [0, 1].
  static double title_reveal(double t);
  /// How far below its place the title sits: (1 − r) × 6.
  static double title_offset(double t);

  /// The colour function's fourteen arguments for a field of `size` at `t`.
  std::array<ShaderArgument, argument_count> arguments(QSizeF size, double t) const;

  const ConnectingFieldClock& clock() const { return clock_; }
  const ConnectingFieldStage& stage() const { return stage_; }
  const ConnectingFieldTouch& touch() const { return touch_; }

 private:
  void sow(ConnectingFieldWave wave);
  double progress_;
  ConnectingFieldClock clock_;
  ConnectingFieldStage stage_;
  ConnectingFieldTouch touch_;
};

/// x² × (3 − 2x), for x clamped to [0, 1].
double smoothstep(double x);

}  // namespace design_system
