/*
 * Calls every live subscriber with one shared clock reading per frame. Subscribing stores the
 * callback under a new id and starts the QTimer if it is idle; dropping the last subscription
 * stops it. Subscriptions hold a plain pointer to their ticker, so the ticker must outlive them.
 */
#include "ui_runtime/frame_ticker.hpp"

#include <QTimer>

#include <vector>

#include "ui_runtime/main_thread.hpp"

namespace ui_runtime {

FrameTicker::Subscription& FrameTicker::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    ticker_ = other.ticker_;
    id_ = other.id_;
    other.ticker_ = nullptr;
  }
  return *this;
}

void FrameTicker::Subscription::reset() {
  if (ticker_ == nullptr) return;
  // The handle is cleared before unsubscribe(), which destroys the callback; if that leads back to
  // reset(), the second call returns at once.
  auto* ticker = ticker_;
  ticker_ = nullptr;
  ticker->unsubscribe(id_);
}

FrameTicker& FrameTicker::instance() {
  static FrameTicker* ticker = new FrameTicker();  // lives as long as the views that hold subscriptions
  return *ticker;
}

FrameTicker::FrameTicker() : timer_(std::make_unique<QTimer>()) {
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setInterval(frame_interval);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { tick(); });
}

// Defined here because deleting the QTimer needs its full type, which the header only declares.
FrameTicker::~FrameTicker() = default;

FrameTicker::Subscription FrameTicker::subscribe(std::function<void(const FrameTime&)> on_frame,
                                                runtime::Duration minimum_interval) {
  check_main_thread("FrameTicker::subscribe");
  const auto id = next_id_++;
  subscribers_.emplace(id, std::make_shared<Subscriber>(Subscriber{std::move(on_frame), minimum_interval, std::nullopt}));
  if (!timer_->isActive()) timer_->start();
  return Subscription(this, id);
}

void FrameTicker::unsubscribe(std::uint64_t id) {
  check_main_thread("FrameTicker::unsubscribe");
  subscribers_.erase(id);
  if (subscribers_.empty()) timer_->stop();
}

void FrameTicker::tick() {
  if (!check_main_thread("FrameTicker::tick")) return;
  auto& clock = runtime::current_clock();
  const FrameTime time{clock.now(), clock.wall_now()};
  // A callback may end subscriptions (its own or others'): call a snapshot and
  // skip those that ended meanwhile.
  std::vector<std::pair<std::uint64_t, std::weak_ptr<Subscriber>>> snapshot;
  snapshot.reserve(subscribers_.size());
  for (auto& [id, subscriber] : subscribers_) snapshot.emplace_back(id, subscriber);
  for (auto& [id, weak] : snapshot) {
    if (!subscribers_.contains(id)) continue;
    // This shared pointer keeps the callback alive while it runs, even when it cancels its own
    // subscription.
    auto subscriber = weak.lock();
    if (!subscriber) continue;
    // With a 10 ms minimum and frames every 3 ms, the frame after 9 ms is skipped and the one
    // after 12 ms runs.
    if (subscriber->last_frame && time.now - *subscriber->last_frame < subscriber->minimum_interval) continue;
    subscriber->last_frame = time.now;
    subscriber->on_frame(time);
  }
}

bool FrameTicker::running() const {
  return timer_->isActive();
}

}  // namespace ui_runtime
