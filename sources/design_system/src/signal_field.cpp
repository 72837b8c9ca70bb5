/*
 * Paints a shaded field that can move with time and ease between phases. Two separate frame
 * subscriptions drive it: one advances the time while the field is moving, the other carries the
 * shown phase and intensity towards their targets. Both end in update(), and painting gathers
 * size, time, shown values and colours into one argument list, which is shaded again only when it
 * differs from the last.
 */
#include "design_system/signal_field.hpp"

#include <QPainter>

#include "design_system/accessibility.hpp"
#include "design_system/animation_curves.hpp"
#include "design_system/environment.hpp"
#include "design_system/field_shading.hpp"
#include "ui_runtime/main_thread.hpp"

namespace design_system {

namespace {

runtime::Duration seconds(double s) {
  // Negative intervals become zero before the conversion.
  return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

}  // namespace

float raw_value(SignalFieldPhase phase) {
  switch (phase) {
    case SignalFieldPhase::Connect: return 0.0f;
    case SignalFieldPhase::Work: return 1.0f;
    case SignalFieldPhase::Mac: return 3.0f;
  }
  return 0.0f;
}

std::optional<SignalFieldPhase> signal_field_phase(float raw) {
  for (auto phase : {SignalFieldPhase::Connect, SignalFieldPhase::Work, SignalFieldPhase::Mac}) {
    // Exact comparison is enough for these small whole numbers; 2 matches no phase and gives
    // nullopt.
    if (raw_value(phase) == raw) return phase;
  }
  return std::nullopt;
}

float signal_field_still_time(float phase_value) {
  // Each phase rests at its own moment: 0 gives 0.8, 1 gives 1.6 and 3 gives 3.2.
  return (phase_value + 1.0f) * 0.8f;
}

std::array<ShaderArgument, 7> signal_field_arguments(QSizeF size, double t, const SignalFieldInputs& in) {
  return {ShaderArgument::pair(static_cast<float>(size.width()), static_cast<float>(size.height())),
          ShaderArgument::scalar(static_cast<float>(t)),
          ShaderArgument::scalar(in.phase_value),
          ShaderArgument::scalar(in.intensity),
          ShaderArgument::scalar(in.speed),
          ShaderArgument::colour(in.foreground_color),
          ShaderArgument::colour(in.background_color)};
}

// The shown values are read from inputs_ because the parameter has been moved from, so inputs_
// must be declared ahead of them. They start equal to the targets, and nothing eases at first.
SignalField::SignalField(SignalFieldInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), shown_phase_(inputs_.phase_value),
      shown_intensity_(inputs_.intensity) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  hide_from_accessibility(this);
}

QSize SignalField::sizeHint() const {
  return {320, 200};
}

bool SignalField::moving() const {
  return inputs_.animates && isVisible() && isActiveWindow() && !reduce_motion(this);
}

double SignalField::time() const {
  // While the field is still, the time comes from the shown phase, so a phase transition also
  // shifts the picture's time gradually.
  if (frames_subscription_.active()) return moving_time_;
  return signal_field_still_time(shown_phase_);
}

std::array<ShaderArgument, 7> SignalField::arguments() const {
  // inputs_ holds the targets; the copy swaps in the values reached so far.
  SignalFieldInputs drawn = inputs_;
  drawn.phase_value = shown_phase_;
  drawn.intensity = shown_intensity_;
  return signal_field_arguments(QSizeF(size()), time(), drawn);
}

// Brings the frame subscription in line with moving(), and can be called repeatedly. It must run
// after a change to anything moving() reads. Starting needs started_at_, which showEvent sets
// before its own call.
void SignalField::follow() {
  if (!moving()) {
    frames_subscription_.reset();
    update();
    return;
  }
  if (frames_subscription_.active()) return;
  const auto since_start = [this](runtime::WallTime wall) {
    return std::chrono::duration<double>(wall - *started_at_).count();
  };
  // Sets the time at once, so a paint before the first frame does not use the value left from an
  // earlier run. Time spent paused is counted, since the start stays fixed.
  moving_time_ = since_start(runtime::current_clock().wall_now());
  frames_subscription_ = ui_runtime::FrameTicker::instance().subscribe(
      [this, since_start](const ui_runtime::FrameTime& t) {
        ++frames_;
        moving_time_ = since_start(t.wall);
        update();
      },
      seconds(inputs_.minimum_frame_interval));
  update();
}

void SignalField::set_animates(bool animates) {
  if (!ui_runtime::check_main_thread("SignalField::set_animates")) return;
  inputs_.animates = animates;
  follow();
}

void SignalField::set_colors(QColor foreground, QColor background) {
  inputs_.foreground_color = std::move(foreground);
  inputs_.background_color = std::move(background);
  update();
}

void SignalField::set_speed(float speed) {
  inputs_.speed = speed;
  update();
}

void SignalField::set_minimum_frame_interval(double seconds_between) {
  inputs_.minimum_frame_interval = seconds_between;
  // The interval is handed over only when subscribing, so a running subscription has to be dropped
  // and made again.
  if (frames_subscription_.active()) {
    frames_subscription_.reset();
    follow();
  }
}

void SignalField::set_phase_value(float value, runtime::Duration animation) {
  if (!ui_runtime::check_main_thread("SignalField::set_phase_value")) return;
  // Passes the current intensity target along, so changing the phase does not lose it; a
  // transition under way restarts for both values with the new length.
  start_transition(value, inputs_.intensity, animation);
}

void SignalField::set_intensity(float value, runtime::Duration animation) {
  if (!ui_runtime::check_main_thread("SignalField::set_intensity")) return;
  start_transition(inputs_.phase_value, value, animation);
}

void SignalField::start_transition(float phase, float intensity, runtime::Duration animation) {
  inputs_.phase_value = phase;
  inputs_.intensity = intensity;
  // A zero or negative length jumps straight to the targets and drops any running transition.
  if (animation <= runtime::Duration::zero()) {
    transition_.reset();
    transition_subscription_.reset();
    shown_phase_ = phase;
    shown_intensity_ = intensity;
    update();
    return;
  }
  // From what is shown now, so a change during a change does not jump.
  transition_ = Transition{runtime::current_clock().now(), animation, shown_phase_, phase, shown_intensity_, intensity};
  // A subscription that is already running simply picks up the replaced transition. With 0.5 shown
  // on the way from 0 to 1, a new target of 3 eases from 0.5 to 3.
  if (!transition_subscription_.active()) {
    transition_subscription_ = ui_runtime::FrameTicker::instance().subscribe(
        [this](const ui_runtime::FrameTime& t) { on_transition_frame(t); });
  }
}

void SignalField::on_transition_frame(const ui_runtime::FrameTime& time) {
  if (!transition_) {
    transition_subscription_.reset();
    return;
  }
  const double x = progress_of(time.now - transition_->start, transition_->length);
  const auto k = static_cast<float>(ease_in_out(x));
  // Going from 1 to 3 with k at 0.25 shows 1.5.
  shown_phase_ = transition_->from_phase + (transition_->to_phase - transition_->from_phase) * k;
  shown_intensity_ = transition_->from_intensity + (transition_->to_intensity - transition_->from_intensity) * k;
  // The targets are assigned outright so that float rounding cannot leave the shown values
  // slightly off, and the frames stop.
  if (x >= 1.0) {
    shown_phase_ = transition_->to_phase;
    shown_intensity_ = transition_->to_intensity;
    transition_.reset();
    transition_subscription_.reset();
  }
  update();
}

void SignalField::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show sets the start, so hiding and showing again continues on the same clock.
  if (!started_at_) started_at_ = runtime::current_clock().wall_now();
  follow();
}

void SignalField::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The widget no longer counts as visible here, so this stops the moving time. A phase or
  // intensity transition is left running.
  follow();
}

bool SignalField::event(QEvent* event) {
  // Child widgets hear of their window's activation by WindowActivate and
  // WindowDeactivate; ActivationChange reaches the window itself.
  const auto type = event->type();
  const bool relevant = type == environment_change_event() || type == QEvent::ActivationChange ||
                        type == QEvent::WindowActivate || type == QEvent::WindowDeactivate;
  // Before the first show there is no start time, and showEvent will call follow() itself.
  if (relevant && started_at_) {
    const bool result = QWidget::event(event);
    follow();
    return result;
  }
  if (event->type() == QEvent::ParentChange) hide_from_accessibility(this);
  return QWidget::event(event);
}

void SignalField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), inputs_.background_color);
  const auto args = arguments();
  // The arguments include size, time and colours, so a repaint with none of them changed reuses
  // the image.
  if (field_.isNull() || args != field_arguments_) {
    field_ = shade_signal_field(args, shading_size(QSizeF(size())));
    field_arguments_ = args;
  }
  // The image has the size shading_size() chose and is stretched to the widget, hence the
  // smoothing.
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(rect()), field_);
}

}  // namespace design_system
