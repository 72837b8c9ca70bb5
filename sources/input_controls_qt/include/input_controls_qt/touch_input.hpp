#pragma once
// Touches of a touch screen on a remote-desktop view, fed to the touch
// gestures core. Only touch-screen touches count: a touchpad's, a mouse's and
// events Qt synthesized from other input are left to the view. Time is the
// kit clock's; while a finger rests, a timer on the main thread wakes the
// core at its next deadline (the hold and the menu press).
//
// Qt's coordinates are y-down like the core's: points and heights pass
// unchanged.
//
// Threads: main thread.

#include <QObject>
#include <optional>

#include "input_controls/touch_gestures.hpp"
#include "runtime/task.hpp"

class QTouchEvent;

namespace input_controls_qt {

class TouchInput final : public QObject {
 public:
  /// Filters `view`'s touch events from now on (and makes it accept them).
  TouchInput(QWidget* view, input_controls::DesktopTouchGestures& gestures);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void feed(const QTouchEvent& event);
  void schedule();

  QWidget* view_;
  input_controls::DesktopTouchGestures& gestures_;
  std::optional<runtime::Task<void>> wake_;
};

}  // namespace input_controls_qt
