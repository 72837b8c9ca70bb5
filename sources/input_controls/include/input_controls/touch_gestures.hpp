#pragma once
// Direct touches on a remote-desktop view turned into gestures.
//
// TouchHold decides what a held finger means: resting until it moves more than
// 10 points from where it went down (then a drag), a click when it lifts while
// resting, a secondary press when the longer press comes first. Clicks and
// secondary presses are reported at the start point.
//
// DesktopTouchGestures runs seven recognizers over the touch-screen points it
// is given (the owner passes no mouse, touchpad or synthesized input):
//   tap            one finger down and up within 0.325 s and 10 points
//   secondaryTap   the same with two fingers
//   holdPress      one finger still (10 points) for 0.325 s: drives TouchHold
//   menuPress      one finger still for 0.725 s: the secondary press
//   scrollPan      one finger moved beyond 10 points
//   viewPan        two fingers moved beyond 10 points
//   pinch          two fingers whose distance changed beyond 10 points
// A touch sequence (from the first finger down to the last up) belongs to the
// first recognizer that begins; only holdPress with menuPress, and pinch with
// viewPan, run together. tap waits for secondaryTap to fail. Translations and
// velocities are in view points, y downward (heights pass unchanged);
// translations are the movement since the previous report.
//
// Each touch that goes down is offered to the seven recognizers in that order,
// calling stopsCoasting() once per recognizer: the touch that stopped a coast
// is kept from tap and secondaryTap, until a touch is offered while no coast
// was stopped.
//
// Time comes with the input (`now`); the owner calls advance(now) when
// nextDeadline() passes, so presses begin without waiting on a real clock.
//
// Threads: one thread (the main thread); `send` and `stopsCoasting` are called
// synchronously from the entry points.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "input_controls/geometry.hpp"
#include "runtime/clock.hpp"

namespace input_controls {

class TouchHold {
 public:
  struct Event {
    enum class Case { Click, DragBegan, DragMoved, DragEnded, SecondaryPressed, SecondaryMoved, SecondaryReleased };
    Case kind;
    Point point;  ///< "at" or "to", as the case says
    friend bool operator==(const Event&, const Event&) = default;
  };
  using Events = std::vector<Event>;
  static constexpr double kDragDistance = 10;

  Events begin(Point at);
  Events move(Point to);
  Events pressSecondary();
  Events end(Point at);
  Events cancel();

  bool isIdle() const noexcept { return std::holds_alternative<Idle>(phase_); }
  friend bool operator==(const TouchHold&, const TouchHold&) = default;

 private:
  struct Resting {
    Point start;
    Point last;
    friend bool operator==(const Resting&, const Resting&) = default;
  };
  struct Dragging {
    Point last;
    friend bool operator==(const Dragging&, const Dragging&) = default;
  };
  struct Secondary {
    Point last;
    friend bool operator==(const Secondary&, const Secondary&) = default;
  };
  struct Idle {
    friend bool operator==(Idle, Idle) { return true; }
  };
  std::variant<Resting, Dragging, Secondary, Idle> phase_ = Idle{};
};

class DesktopTouchGestures {
 public:
  /// The phases of a one-finger scroll.
  struct Scroll {
    struct Began {
      Point at;
      Size translation;
      friend bool operator==(const Began&, const Began&) = default;
    };
    struct Changed {
      Size translation;
      friend bool operator==(const Changed&, const Changed&) = default;
    };
    struct Ended {
      Size translation;
      Size velocity;
      friend bool operator==(const Ended&, const Ended&) = default;
    };
    struct Cancelled {
      friend bool operator==(Cancelled, Cancelled) { return true; }
    };
  };
  using ScrollPhase = std::variant<Scroll::Began, Scroll::Changed, Scroll::Ended, Scroll::Cancelled>;

  struct Tap {
    Point at;
    friend bool operator==(const Tap&, const Tap&) = default;
  };
  struct SecondaryTap {
    Point at;
    friend bool operator==(const SecondaryTap&, const SecondaryTap&) = default;
  };
  struct Zoom {
    double scale = 1;
    Point anchor;
    friend bool operator==(const Zoom&, const Zoom&) = default;
  };
  struct Pan {
    Size translation;
    friend bool operator==(const Pan&, const Pan&) = default;
  };
  /// tap, secondaryTap, hold, scroll, zoom, pan, in that order.
  using Event = std::variant<Tap, SecondaryTap, TouchHold::Event, ScrollPhase, Zoom, Pan>;

  enum class Recognizer { Tap, SecondaryTap, HoldPress, MenuPress, ScrollPan, ViewPan, Pinch };
  static constexpr int kRecognizers = 7;

  static constexpr double kTapDuration = 0.325;
  static constexpr double kHoldDuration = 0.325;
  static constexpr double kMenuDuration = 0.725;
  static constexpr double kAllowableMovement = 10;

  enum class Phase { Began, Moved, Ended, Cancelled };
  struct Touch {
    std::int64_t id = 0;
    Phase phase = Phase::Began;
    Point location;
  };

  std::function<bool()> stopsCoasting = [] { return false; };
  std::function<void(const Event&)> send = [](const Event&) {};

  /// The touch points that changed at `now` (one event of the platform).
  void touches(const std::vector<Touch>& changed, runtime::Instant now);
  /// Lets the press recognizers see that time passed.
  void advance(runtime::Instant now);
  /// When advance() next has something to do, if ever.
  std::optional<runtime::Instant> nextDeadline() const;

  const TouchHold& hold() const noexcept { return hold_; }
  const std::optional<std::int64_t>& coastStoppingTouch() const noexcept { return coastStoppingTouch_; }
  /// Whether the two may recognize together (the delegate's answer).
  static bool simultaneous(Recognizer a, Recognizer b) noexcept;

 private:
  enum class State { Possible, Began, Ended, Failed };
  struct Down {
    std::int64_t id;
    Point start;
    Point location;
  };

  void offer(std::int64_t id);
  void claim(Recognizer r);
  void fail(Recognizer r) { state(r) = State::Failed; }
  State& state(Recognizer r) { return states_[static_cast<int>(r)]; }
  bool live(Recognizer r) const { return states_[static_cast<int>(r)] != State::Failed; }
  bool refused(Recognizer r) const;
  void moved(runtime::Instant now);
  void lifted(const Touch& touch, bool cancelled, runtime::Instant now);
  void endSequence();
  Point centroid() const;
  double spread() const;
  bool strayed() const;
  void emit(const Event& e) { send(e); }
  void holdEvents(const TouchHold::Events& events);

  std::vector<Down> down_;
  std::optional<runtime::Instant> sequenceStart_;
  int mostTouches_ = 0;
  bool sequenceStrayed_ = false;
  State states_[kRecognizers] = {};
  bool coastStopped_ = false;   // the sequence's touches are kept from the taps
  std::optional<std::int64_t> coastStoppingTouch_;
  TouchHold hold_;
  // scrollPan
  Point scrollReported_;
  Point scrollLast_;
  runtime::Instant scrollLastTime_{};
  Size scrollVelocity_;
  // viewPan and pinch
  Point panReported_;
  Point lastPairCentroid_;  // where the last two fingers were when one lifted
  Point pairStartCentroid_;
  double pairStartSpread_ = 0;
  double magnification_ = 0;  // at the previous pinch report
};

}  // namespace input_controls
