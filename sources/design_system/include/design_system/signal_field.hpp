#pragma once
// SignalField: a decorative two-colour background drawn by our colour function
// (field_shading.hpp) from seven arguments: size, t, phase value, intensity,
// speed, foreground and background.
//
// It moves while `animates` is on, Reduce Motion is off and its window is
// active and shown: then it redraws on the frame ticker no more often than
// `minimum_frame_interval`, with t = the kit clock's wall time minus the moment
// it was first shown (animation_started_at, kept for its life, so a field that
// stops and starts again resumes at the time elapsed since then). Otherwise it
// is still: no ticker, t = (phase value + 1) × 0.8 in 32-bit floats, redrawn
// only when an input changes.
//
// Phase value and intensity are animatable: set_phase_value / set_intensity
// with a duration ease between the old and the new value on the frame ticker,
// every intermediate frame drawn with the interpolated values (a still field
// draws the still frame of each interpolated phase).
//
// It takes no clicks (they reach what lies behind it) and is hidden from
// accessibility.
//
// Threads: main thread.

#include <QColor>
#include <QWidget>

#include <array>
#include <optional>

#include "design_system/shader_arguments.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"

namespace design_system {

/// The named phases, by the phase value each stands for.
enum class SignalFieldPhase { Connect, Work, Mac };

/// 0, 1 and 3.
float raw_value(SignalFieldPhase phase);
/// The phase whose raw value is exactly `raw`; none for any other value.
std::optional<SignalFieldPhase> signal_field_phase(float raw);

/// The still frame's t for a phase value: (phase + 1) × 0.8 in 32-bit floats.
float signal_field_still_time(float phase_value);

struct SignalFieldInputs {
  bool animates = true;
  QColor background_color = Qt::black;
  QColor foreground_color = Qt::white;
  float intensity = 1.0f;
  float phase_value = 0.0f;
  float speed = 1.0f;
  double minimum_frame_interval = 1.0 / 60.0;  ///< seconds
};

/// The seven arguments, in order, for a field of `size` at `t`.
std::array<ShaderArgument, 7> signal_field_arguments(QSizeF size, double t, const SignalFieldInputs& inputs);

class SignalField : public QWidget {
 public:
  explicit SignalField(SignalFieldInputs inputs, QWidget* parent = nullptr);

  const SignalFieldInputs& inputs() const { return inputs_; }
  void set_animates(bool animates);
  void set_colors(QColor foreground, QColor background);
  void set_speed(float speed);
  void set_minimum_frame_interval(double seconds);
  /// Changes the phase value, easing in and out over `animation` when given one.
  void set_phase_value(float value, runtime::Duration animation = runtime::Duration::zero());
  void set_intensity(float value, runtime::Duration animation = runtime::Duration::zero());

  /// Moving now (animates, motion allowed, window active and shown).
  bool moving() const;
  /// Following the frame ticker now (moving, or easing a value).
  bool animating() const { return frames_subscription_.active() || transition_subscription_.active(); }
  /// When it was first shown; absent before.
  std::optional<runtime::WallTime> animation_started_at() const { return started_at_; }
  /// The t of the frame shown now.
  double time() const;
  /// The phase value and intensity drawn now (interpolated while easing).
  float shown_phase_value() const { return shown_phase_; }
  float shown_intensity() const { return shown_intensity_; }
  std::array<ShaderArgument, 7> arguments() const;
  /// Frames taken from the ticker while moving.
  std::uint64_t frames() const { return frames_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Transition {
    runtime::Instant start;
    runtime::Duration length;
    float from_phase, to_phase, from_intensity, to_intensity;
  };
  void follow();
  void start_transition(float phase, float intensity, runtime::Duration animation);
  void on_transition_frame(const ui_runtime::FrameTime& time);
  SignalFieldInputs inputs_;
  std::optional<runtime::WallTime> started_at_;
  double moving_time_ = 0;
  float shown_phase_;
  float shown_intensity_;
  std::optional<Transition> transition_;
  std::uint64_t frames_ = 0;
  QImage field_;
  std::array<ShaderArgument, 7> field_arguments_{};
  ui_runtime::FrameTicker::Subscription frames_subscription_;
  ui_runtime::FrameTicker::Subscription transition_subscription_;
};

}  // namespace design_system
