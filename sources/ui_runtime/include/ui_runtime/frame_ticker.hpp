#pragma once
// Paces redraws while something animates. A view that animates subscribes; while
// at least one subscription lives a QTimer fires about 60 times a second and each
// firing calls every subscriber with one reading of the kit clock. Views compute
// their frame from that reading, never from QTimer's own time, so under a manual
// clock a test moves time with advance() and then calls tick():
//
//   clock.advance(std::chrono::milliseconds(90));
//   ui_runtime::FrameTicker::instance().tick();
//
// A subscriber that must not redraw more often than some rate (a field capped
// at 120 frames a second, one with its own minimum frame interval) passes that
// interval: its callback then skips every frame that comes sooner than the
// interval after the last frame it was called for, measured on the monotonic
// reading.
//
// Threads: main thread only (each entry point checks it and reports an issue).
// A subscriber may subscribe or cancel subscriptions, its own included, from
// inside its callback; new subscribers first run on the next frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "runtime/clock.hpp"

class QTimer;

namespace ui_runtime {

/// One reading of the clock, shared by every subscriber of a frame.
struct FrameTime {
  runtime::Instant now;     ///< monotonic: animation progress
  runtime::WallTime wall;   ///< wall clock: phases tied to absolute time
};

class FrameTicker {
 public:
  static constexpr std::chrono::milliseconds frame_interval{16};

  /// Ends its subscription when destroyed (or on reset()). Movable.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept : ticker_(other.ticker_), id_(other.id_) { other.ticker_ = nullptr; }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void reset();
    bool active() const noexcept { return ticker_ != nullptr; }

   private:
    friend class FrameTicker;
    Subscription(FrameTicker* ticker, std::uint64_t id) : ticker_(ticker), id_(id) {}
    FrameTicker* ticker_ = nullptr;
    std::uint64_t id_ = 0;
  };

  /// The process's ticker (made on first use, on the main thread).
  static FrameTicker& instance();

  FrameTicker();
  ~FrameTicker();
  FrameTicker(const FrameTicker&) = delete;
  FrameTicker& operator=(const FrameTicker&) = delete;

  /// Calls `on_frame` on every frame until the subscription ends; with a
  /// `minimum_interval` above zero, only on frames at least that long after the
  /// last one it was called for (the first frame always).
  [[nodiscard]] Subscription subscribe(std::function<void(const FrameTime&)> on_frame,
                                       runtime::Duration minimum_interval = runtime::Duration::zero());

  /// Runs one frame now: reads the current kit clock once and calls every subscriber.
  void tick();

  /// Whether the pacing timer runs (only while someone is subscribed).
  bool running() const;
  std::size_t subscribers() const noexcept { return subscribers_.size(); }

 private:
  struct Subscriber {
    std::function<void(const FrameTime&)> on_frame;
    runtime::Duration minimum_interval;
    std::optional<runtime::Instant> last_frame;
  };
  void unsubscribe(std::uint64_t id);
  std::unique_ptr<QTimer> timer_;
  std::map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers_;
  std::uint64_t next_id_ = 1;
};

}  // namespace ui_runtime
