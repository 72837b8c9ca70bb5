#pragma once
// A Qt wheel event as the desktop scroll normalizer's input: its pixel delta
// (a touchpad's points), its angle delta (a wheel's eighths of a degree) and
// whether it comes with a scroll phase.
//
// Threads: pure; any thread.

#include "input_controls/scroll_wheel.hpp"

class QWheelEvent;

namespace input_controls_qt {

input_controls::DesktopScrollInput scrollInput(const QWheelEvent& event);

}  // namespace input_controls_qt
