/*
 * Feeds a widget's touch-screen events to the gestures core and wakes the core when only time has
 * to pass. eventFilter hands each event to feed, which translates the changed points, passes them
 * on and calls schedule. schedule keeps one wake task for the core's next deadline; when it fires,
 * it advances the core and queues the next schedule, until no deadline is left.
 */
#include "input_controls_qt/touch_input.hpp"

#include <QMetaObject>
#include <QPointingDevice>
#include <QTouchEvent>
#include <QWidget>

#include "runtime/clock.hpp"
#include "runtime/time.hpp"
#include "ui_runtime/main_thread_executor.hpp"

namespace input_controls_qt {

namespace {

using G = input_controls::DesktopTouchGestures;

std::optional<G::Phase> phaseOf(QEventPoint::State state) {
  switch (state) {
    case QEventPoint::State::Pressed:
      return G::Phase::Began;
    case QEventPoint::State::Updated:
      return G::Phase::Moved;
    case QEventPoint::State::Released:
      return G::Phase::Ended;
    default:
      return std::nullopt;  // stationary points did not change
  }
}

}  // namespace

TouchInput::TouchInput(QWidget* view, input_controls::DesktopTouchGestures& gestures)
    : QObject(view), view_(view), gestures_(gestures) {
  // Without this attribute Qt does not deliver touch events to the widget, and the filter would
  // see none.
  view_->setAttribute(Qt::WA_AcceptTouchEvents);
  view_->installEventFilter(this);
}

bool TouchInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_) return false;
  switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      auto* touch = static_cast<QTouchEvent*>(event);
      if (!touch->device() || touch->device()->type() != QInputDevice::DeviceType::TouchScreen) return false;
      feed(*touch);
      // Qt sends the updates and the end of a touch only to a widget that accepted its beginning.
      event->accept();
      return true;
    }
    default:
      return false;
  }
}

void TouchInput::feed(const QTouchEvent& event) {
  const bool cancelled = event.type() == QEvent::TouchCancel;
  std::vector<G::Touch> changed;
  for (const auto& point : event.points()) {
    // A cancel applies to every point whatever its state, so no finger stays down in the core.
    auto phase = cancelled ? std::optional(G::Phase::Cancelled) : phaseOf(point.state());
    if (!phase) continue;
    const QPointF at = point.position();
    changed.push_back({point.id(), *phase, {at.x(), at.y()}});
  }
  // All changed points go in together under one time, so two fingers moving at once are not judged
  // halfway through.
  if (!changed.empty()) gestures_.touches(changed, runtime::current_clock().now());
  schedule();
}

void TouchInput::schedule() {
  // The touches just fed may have moved or removed the deadline, so the earlier wake is dropped
  // first.
  wake_.reset();
  auto deadline = gestures_.nextDeadline();
  if (!deadline) return;
  // The object and the deadline are passed as arguments, not captured: the coroutine keeps its
  // parameters, but the lambda itself is gone once this statement ends.
  wake_ = runtime::spawn<void>(ui_runtime::main_thread_executor(),
                               [](TouchInput* self, runtime::Instant at) -> runtime::Awaitable<void> {
                                 co_await runtime::sleep_until(at);
                                 self->gestures_.advance(runtime::current_clock().now());
                                 // The next wake is set once this task has ended
                                 // (its handle cannot be replaced from inside it).
                                 QMetaObject::invokeMethod(self, [self] { self->schedule(); }, Qt::QueuedConnection);
                               }(this, *deadline));
}

}  // namespace input_controls_qt
