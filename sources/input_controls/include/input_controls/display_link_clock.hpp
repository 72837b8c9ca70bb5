#pragma once
// A frame clock: reports the time between the frames of a display.
//
// A display link is what the platform gives: a source that calls back once per
// frame with the frame's timestamp and the timestamp of the frame after it
// (seconds on the monotonic clock), until invalidated. The clock asks its
// factory for one when started. Its frame step:
//   first frame of a run  interval = target timestamp - timestamp (one frame ahead)
//   every later frame     interval = timestamp - the previous frame's timestamp
// and then calls `tick` with the interval.
//
// The clock owns its link: destroying the clock invalidates the link, and the
// link reaches the clock only through a weak reference, so a destroyed clock
// never gets a frame. stop() invalidates the link and forgets the timestamp, so
// the next run starts with a frame ahead again.
//
// runtimeDisplayLink() is the link of this build: a kit interval on the given
// executor (the main thread's, in the application) at the display's refresh
// period; each frame's timestamp is its deadline and its target one period
// later; ticks missed while the thread was busy are skipped; invalidating or
// destroying the link aborts the interval.
//
// Threads: one thread (the executor's); the callbacks run there.

#include <functional>
#include <memory>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace input_controls {

class DisplayLink {
 public:
  virtual ~DisplayLink() = default;
  virtual void invalidate() = 0;
};

/// Called once per frame with (timestamp, targetTimestamp).
using DisplayLinkCallback = std::function<void(double timestamp, double targetTimestamp)>;
using DisplayLinkFactory = std::function<std::unique_ptr<DisplayLink>(DisplayLinkCallback)>;

class DisplayLinkClock {
 public:
  explicit DisplayLinkClock(DisplayLinkFactory makeDisplayLink);
  ~DisplayLinkClock();
  DisplayLinkClock(const DisplayLinkClock&) = delete;
  DisplayLinkClock& operator=(const DisplayLinkClock&) = delete;

  /// Receives the interval since the previous frame, once per frame.
  std::function<void(double interval)> tick = [](double) {};

  /// Asks the factory for a link unless one runs; false when it gives none.
  bool start();
  void stop();
  bool isRunning() const noexcept { return link_ != nullptr; }
  std::optional<double> timestamp() const noexcept { return state_->timestamp; }

  /// The frame step, as a link calls it.
  void frame(double timestamp, double targetTimestamp);

 private:
  struct State {
    DisplayLinkClock* clock;
    std::optional<double> timestamp;
  };
  DisplayLinkFactory makeDisplayLink_;
  std::shared_ptr<State> state_;
  std::unique_ptr<DisplayLink> link_;
};

/// Seconds of a monotonic instant, as display links report them.
double seconds(runtime::Instant t) noexcept;

/// A link driven by a kit interval of `period` on `executor`, reading `clock`.
DisplayLinkFactory runtimeDisplayLink(runtime::Executor executor, runtime::Duration period,
                                      runtime::Clock& clock = runtime::current_clock());

}  // namespace input_controls
