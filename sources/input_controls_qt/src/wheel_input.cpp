/*
 * Copies both deltas of a wheel event as doubles without choosing between them; any phase other
 * than NoScrollPhase sets the flag.
 */
#include "input_controls_qt/wheel_input.hpp"

#include <QWheelEvent>

namespace input_controls_qt {

input_controls::DesktopScrollInput scrollInput(const QWheelEvent& event) {
  const QPoint pixels = event.pixelDelta();
  const QPoint angle = event.angleDelta();
  return {{static_cast<double>(pixels.x()), static_cast<double>(pixels.y())},
          {static_cast<double>(angle.x()), static_cast<double>(angle.y())},
          event.phase() != Qt::NoScrollPhase};
}

}  // namespace input_controls_qt
