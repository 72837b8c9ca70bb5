/*
 * Recognizes taps, holds, scrolls, pans and pinches from raw touches, and emits them as events. A
 * sequence runs from the first finger down to the last one up, and all recognizers share its
 * finger list, start time and stray flag. Finger changes drive it through touches, while advance
 * drives the presses that depend on time alone and nextDeadline tells when the next one is due.
 * The first recognizer to claim the sequence fails those that may not run beside it.
 */
#include "input_controls/touch_gestures.hpp"

#include <algorithm>
#include <cmath>

namespace input_controls {

namespace {

using R = DesktopTouchGestures::Recognizer;
constexpr R kOrder[] = {R::Tap, R::SecondaryTap, R::HoldPress, R::MenuPress, R::ScrollPan, R::ViewPan, R::Pinch};

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
Size minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
double seconds(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }
runtime::Duration after(double s) {
  return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

// A menu press grows out of a hold that is already running, and two fingers can pan and zoom in
// one movement. Other pairs exclude each other in claim.
bool DesktopTouchGestures::simultaneous(Recognizer a, Recognizer b) noexcept {
  auto pair = [&](R x, R y) { return (a == x && b == y) || (a == y && b == x); };
  return pair(R::HoldPress, R::MenuPress) || pair(R::Pinch, R::ViewPan);
}

// A touch that halted a coast may still scroll or hold, but its lift must not count as a tap.
bool DesktopTouchGestures::refused(Recognizer r) const {
  return coastStoppingTouch_ && (r == R::Tap || r == R::SecondaryTap);
}

void DesktopTouchGestures::offer(std::int64_t id) {
  for (auto r : kOrder) {
    // The question is asked once per recognizer. If the first call answers true and the later ones
    // false, the mark survives, because it holds this same id; only a different touch clears it.
    if (stopsCoasting()) {
      coastStoppingTouch_ = id;
    } else if (coastStoppingTouch_ && *coastStoppingTouch_ != id) {
      coastStoppingTouch_.reset();
    }
    if (refused(r)) fail(r);
  }
}

// The sequence belongs to `r` from now on: every recognizer that may not run
// beside it fails.
void DesktopTouchGestures::claim(Recognizer r) {
  state(r) = State::Began;
  for (auto o : kOrder)
    if (o != r && !simultaneous(r, o) && state(o) != State::Began) fail(o);
}

Point DesktopTouchGestures::centroid() const {
  Point c;
  for (const auto& d : down_) {
    c.x += d.location.x / static_cast<double>(down_.size());
    c.y += d.location.y / static_cast<double>(down_.size());
  }
  return c;
}

double DesktopTouchGestures::spread() const {
  return down_.size() == 2 ? distance(down_[0].location, down_[1].location) : 0;
}

bool DesktopTouchGestures::strayed() const {
  return std::any_of(down_.begin(), down_.end(),
                     [](const Down& d) { return distance(d.location, d.start) > kAllowableMovement; });
}

void DesktopTouchGestures::holdEvents(const TouchHold::Events& events) {
  for (const auto& e : events) emit(e);
}

void DesktopTouchGestures::touches(const std::vector<Touch>& changed, runtime::Instant now) {
  bool anyMoved = false;
  for (const auto& t : changed) {
    auto it = std::find_if(down_.begin(), down_.end(), [&](const Down& d) { return d.id == t.id; });
    if (t.phase == Phase::Began) {
      // A second Began for a finger already down is ignored. Moves and lifts of an unknown finger
      // fall through both branches below.
      if (it != down_.end()) continue;
      // Only the first finger resets the recognizers. A finger added or replaced later in the
      // sequence meets the states its predecessors left.
      if (down_.empty()) {
        std::fill(std::begin(states_), std::end(states_), State::Possible);
        sequenceStart_ = now;
        mostTouches_ = 0;
        sequenceStrayed_ = false;
      }
      down_.push_back({t.id, t.location, t.location});
      mostTouches_ = std::max(mostTouches_, static_cast<int>(down_.size()));
      offer(t.id);
      // A second finger ends whatever one finger had started. The running hold or scroll has to be
      // closed with its cancel events while its state still reads Began, so this comes before the
      // fail calls.
      if (down_.size() > 1) {
        fail(R::Tap);
        if (state(R::HoldPress) == State::Began) holdEvents(hold_.cancel());
        if (state(R::ScrollPan) == State::Began) emit(ScrollPhase(Scroll::Cancelled{}));
        fail(R::HoldPress);
        fail(R::MenuPress);
        fail(R::ScrollPan);
      }
      // Pan and pinch measure from here. Reaching two fingers again within a sequence takes new
      // baselines, so the change of fingers does not show up as a jump.
      if (down_.size() == 2) {
        pairStartCentroid_ = centroid();
        pairStartSpread_ = spread();
        panReported_ = pairStartCentroid_;
      }
      if (down_.size() > 2) {
        fail(R::SecondaryTap);
        fail(R::ViewPan);
        fail(R::Pinch);
      }
    } else if (it != down_.end()) {
      // Stored before lifted runs, so that its stray check and centroid include the place where
      // the finger left.
      it->location = t.location;
      if (t.phase == Phase::Moved) {
        anyMoved = true;
      } else {
        lifted(t, t.phase == Phase::Cancelled, now);
      }
    }
  }
  // Runs once per batch, after the locations are updated, so the centroid and spread of two
  // fingers that moved together come from the same moment.
  if (anyMoved) moved(now);
}

void DesktopTouchGestures::moved(runtime::Instant now) {
  // The flag stays set for the rest of the sequence: a finger that wanders off and comes back is
  // no longer a tap or a new hold.
  if (strayed()) sequenceStrayed_ = true;
  if (down_.size() == 1) {
    const Point at = down_.front().location;
    if (state(R::HoldPress) == State::Began) holdEvents(hold_.move(at));
    if (sequenceStrayed_) {
      if (state(R::HoldPress) == State::Possible) fail(R::HoldPress);
      if (state(R::MenuPress) == State::Possible) fail(R::MenuPress);
    }
    const double dt = seconds(now - scrollLastTime_);
    if (state(R::ScrollPan) == State::Began) {
      // Two moves with the same time keep the earlier velocity instead of dividing by zero. A move
      // of 10 points in 0.01 s gives 1000 points a second.
      if (dt > 0) scrollVelocity_ = {(at.x - scrollLast_.x) / dt, (at.y - scrollLast_.y) / dt};
      const Size t = minus(at, scrollReported_);
      scrollReported_ = at;
      if (t != Size{}) emit(ScrollPhase(Scroll::Changed{t}));
    } else if (state(R::ScrollPan) == State::Possible && sequenceStrayed_) {
      claim(R::ScrollPan);
      scrollVelocity_ = {};
      scrollReported_ = at;
      // The first report covers the whole way from the touch-down point, so the distance spent on
      // passing the movement allowance is not lost.
      emit(ScrollPhase(Scroll::Began{at, minus(at, down_.front().start)}));
    }
    scrollLast_ = at;
    scrollLastTime_ = now;
  } else if (down_.size() == 2) {
    const Point c = centroid();
    if (state(R::ViewPan) == State::Possible && distance(c, pairStartCentroid_) > kAllowableMovement)
      claim(R::ViewPan);
    if (state(R::ViewPan) == State::Began) {
      // Still the pair's starting centroid when the pan begins, so the first step also includes
      // the travel that triggered it.
      const Size t = minus(c, panReported_);
      panReported_ = c;
      if (t.width != 0 || t.height != 0) emit(Pan{t});
    }
    if (state(R::Pinch) == State::Possible && std::fabs(spread() - pairStartSpread_) > kAllowableMovement) {
      claim(R::Pinch);
      magnification_ = 0;
    }
    if (state(R::Pinch) == State::Began) {
      const double m = spread() / pairStartSpread_ - 1;
      // Zoom carries the factor since the last step, not since the start: a spread going from 100
      // to 150 and then 180 sends 1.5 and then 1.2, together 1.8. The check below drops the factor
      // when a spread of zero makes it zero or not finite.
      const double scale = (m + 1) / (magnification_ + 1);
      magnification_ = m;
      if (std::isfinite(scale) && scale > 0) emit(Zoom{scale, c});
    }
  }
}

void DesktopTouchGestures::lifted(const Touch& touch, bool cancelled, runtime::Instant now) {
  if (strayed()) sequenceStrayed_ = true;
  const Point at = touch.location;
  const std::size_t count = down_.size();
  if (count == 1) {
    if (state(R::HoldPress) == State::Began) holdEvents(cancelled ? hold_.cancel() : hold_.end(at));
    if (state(R::ScrollPan) == State::Began) {
      if (cancelled) {
        emit(ScrollPhase(Scroll::Cancelled{}));
      } else {
        const double dt = seconds(now - scrollLastTime_);
        // A finger that rested more than 0.1 s before lifting leaves no speed behind, so the
        // scroll ends where it was held.
        if (dt > 0.1) scrollVelocity_ = {};
        emit(ScrollPhase(Scroll::Ended{minus(at, scrollReported_), scrollVelocity_}));
      }
    }
    const bool quick = !cancelled && !sequenceStrayed_ && sequenceStart_ &&
                       now - *sequenceStart_ <= after(kTapDuration);
    // Decided when the last finger lifts, by which time only one location is left. The centroid
    // saved when the first of the pair went up supplies the position.
    if (mostTouches_ == 2 && quick && state(R::SecondaryTap) == State::Possible) {
      claim(R::SecondaryTap);
      emit(SecondaryTap{lastPairCentroid_});
    }
    fail(R::SecondaryTap);  // settles before tap, which waits for it
    if (mostTouches_ == 1 && quick && state(R::Tap) == State::Possible) {
      claim(R::Tap);
      emit(Tap{at});
    }
    endSequence();
    return;
  }
  if (count == 2) lastPairCentroid_ = centroid();
  if (count == 2 && state(R::Pinch) == State::Began) magnification_ = 0;
  if (count == 2) {
    // Ended is neither Possible nor Began, so putting a second finger down again does not resume
    // these in the same sequence.
    for (auto r : {R::ViewPan, R::Pinch})
      if (state(r) == State::Began) state(r) = State::Ended;
  }
  down_.erase(std::remove_if(down_.begin(), down_.end(), [&](const Down& d) { return d.id == touch.id; }),
              down_.end());
}

void DesktopTouchGestures::endSequence() {
  down_.clear();
  sequenceStart_.reset();
  if (!hold_.isIdle()) holdEvents(hold_.cancel());
}

void DesktopTouchGestures::advance(runtime::Instant now) {
  if (down_.size() != 1 || !sequenceStart_ || sequenceStrayed_) return;
  const Point at = down_.front().location;
  // The order matters when one late call passes both deadlines: the hold must begin first, since
  // pressSecondary does nothing unless the hold is resting.
  if (state(R::HoldPress) == State::Possible && now - *sequenceStart_ >= after(kHoldDuration)) {
    claim(R::HoldPress);
    if (hold_.isIdle()) holdEvents(hold_.begin(at));
  }
  if (state(R::MenuPress) == State::Possible && now - *sequenceStart_ >= after(kMenuDuration)) {
    claim(R::MenuPress);
    holdEvents(hold_.pressSecondary());
  }
}

std::optional<runtime::Instant> DesktopTouchGestures::nextDeadline() const {
  // The same conditions guard advance, so no deadline is offered that advance would then ignore.
  if (down_.size() != 1 || !sequenceStart_ || sequenceStrayed_) return std::nullopt;
  if (states_[static_cast<int>(R::HoldPress)] == State::Possible) return *sequenceStart_ + after(kHoldDuration);
  if (states_[static_cast<int>(R::MenuPress)] == State::Possible) return *sequenceStart_ + after(kMenuDuration);
  return std::nullopt;
}

}  // namespace input_controls
