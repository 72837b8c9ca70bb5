#pragma once
// The display link of a view in this build: a kit interval on the main-thread
// executor at the refresh rate of the view's screen (60 Hz when the screen
// reports none; kept within 30-240 Hz), read on each start, so a view moved to
// another screen runs at that screen's rate from its next coast.
//
// Threads: main thread.

#include "input_controls/display_link_clock.hpp"

class QWidget;

namespace input_controls_qt {

/// Frames per second for a reported refresh rate.
double frameRate(double reported) noexcept;

/// A display-link factory for `view` (which must outlive the links it makes).
input_controls::DisplayLinkFactory screenDisplayLink(const QWidget* view);

}  // namespace input_controls_qt
