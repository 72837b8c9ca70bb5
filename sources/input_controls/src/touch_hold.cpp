/*
 * Follows one held finger from rest to either a drag or a secondary press, and returns the events
 * each step causes. A hold moves from idle to resting with begin; from there move may start a drag
 * and pressSecondary a secondary press. Both end and cancel return it to idle.
 */
#include <cmath>

#include "input_controls/touch_gestures.hpp"

namespace input_controls {

namespace {
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
using Case = TouchHold::Event::Case;
}  // namespace

TouchHold::Events TouchHold::begin(Point at) {
  if (isIdle()) phase_ = Resting{at, at};
  return {};
}

TouchHold::Events TouchHold::move(Point to) {
  if (auto* r = std::get_if<Resting>(&phase_)) {
    if (distance(to, r->start) > kDragDistance) {
      const Point start = r->start;
      phase_ = Dragging{to};
      // The drag starts where the finger first rested, then jumps to its present place, so the
      // travel below the threshold is included.
      return {{Case::DragBegan, start}, {Case::DragMoved, to}};
    }
    r->last = to;
    return {};
  }
  if (auto* d = std::get_if<Dragging>(&phase_)) {
    d->last = to;
    return {{Case::DragMoved, to}};
  }
  if (auto* s = std::get_if<Secondary>(&phase_)) {
    s->last = to;
    return {{Case::SecondaryMoved, to}};
  }
  return {};
}

TouchHold::Events TouchHold::pressSecondary() {
  if (auto* r = std::get_if<Resting>(&phase_)) {
    const Point start = r->start;
    phase_ = Secondary{r->last};
    return {{Case::SecondaryPressed, start}};
  }
  return {};
}

TouchHold::Events TouchHold::end(Point at) {
  Events out;
  if (auto* r = std::get_if<Resting>(&phase_)) out = {{Case::Click, r->start}};
  if (std::holds_alternative<Dragging>(phase_)) out = {{Case::DragEnded, at}};
  if (std::holds_alternative<Secondary>(phase_)) out = {{Case::SecondaryReleased, at}};
  phase_ = Idle{};
  return out;
}

// A resting hold ends silently, without a click. A drag or secondary press is still released, at
// its last known place, so that it does not stay pressed.
TouchHold::Events TouchHold::cancel() {
  Events out;
  if (auto* d = std::get_if<Dragging>(&phase_)) out = {{Case::DragEnded, d->last}};
  if (auto* s = std::get_if<Secondary>(&phase_)) out = {{Case::SecondaryReleased, s->last}};
  phase_ = Idle{};
  return out;
}

}  // namespace input_controls
