/*
 * Supplies time and timers through a current clock that can be swapped for the whole process. The
 * system clock reads the platform's clocks and arms asio timers; the manual one keeps its own
 * times and a deadline-ordered map under one mutex, and moves only when told to. Expiry,
 * cancellation, abandonment and destruction may compete for a manual wait. Whichever takes the
 * entry off the map clears its pending flag under the mutex, so the handler is used once.
 */
#include "runtime/timed_wait.hpp"

#include "parked.hpp"

#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace runtime {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Posting keeps the handler from running inside the caller, which may hold the manual clock's
// mutex; a handler that called back into the clock would deadlock.
void complete_later(const asio::any_io_executor& io, TimerHandler h, error_code ec) {
  asio::post(io, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

std::atomic<Clock*>& current_slot() {
  static std::atomic<Clock*> slot{&SystemClock::instance()};
  return slot;
}

}  // namespace

// ---- SystemClock ----

Instant SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

Duration SystemClock::since_boot() const {
  // CLOCK_BOOTTIME also counts time spent suspended, which the steady clock on Linux leaves out.
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

WallTime SystemClock::wall_now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

void SystemClock::async_wait_until(const asio::any_io_executor& io, Instant deadline, TimerHandler handler) {
  // A deadline already reached needs no timer. Arming one for the past makes the reactor
  // program its timer to fire at once: a timer interrupt (in a virtual machine, an exit) and a
  // second pass of the event loop for every such wait, which the transport asks for after
  // nearly every packet it paces.
  if (deadline <= now()) {
    complete_later(io, std::move(handler), {});
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io, deadline);
  // The consigned pointer keeps the timer alive until the handler has been called; destroying the
  // timer earlier would cancel the wait.
  timer->async_wait(asio::consign(std::move(handler), timer));
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

// ---- ManualClock ----

struct ManualClock::Core : std::enable_shared_from_this<ManualClock::Core> {
  struct Entry final : detail::Parked {
    std::optional<TimerHandler> handler;  // optional: see wait_queue.cpp
    asio::any_io_executor io;
    bool pending = true;
    // Valid only while `pending` is true. Other entries coming and going do not disturb it, as
    // erasing a multimap element invalidates only iterators to that element.
    std::multimap<Instant, std::shared_ptr<Entry>>::iterator where;
    std::weak_ptr<Core> core;

    // Both locals are declared outside the lock's scope so that they are destroyed after the
    // unlock: freeing the handler may destroy a coroutine frame whose destructors use this clock.
    // `keep` holds the entry once the map has let go of it.
    void abandon() override {
      auto c = core.lock();
      if (!c) return;
      std::optional<TimerHandler> dropped;
      std::shared_ptr<Entry> keep;
      {
        std::lock_guard lock(c->mutex);
        if (!pending) return;
        pending = false;
        keep = where->second;
        c->timers.erase(where);
        dropped.emplace(std::move(*handler));
        handler.reset();
      }
    }
  };

  std::mutex mutex;
  Instant now{std::chrono::hours(24)};
  Duration boot{std::chrono::hours(1)};
  WallTime wall;
  std::multimap<Instant, std::shared_ptr<Entry>> timers;

  // Mutex held. Takes every due entry off the list, in deadline order.
  std::vector<std::shared_ptr<Entry>> take_due() {
    std::vector<std::shared_ptr<Entry>> due;
    // A deadline equal to now is due: with entries at 5 s, 7 s and 9 s and now at 7 s, the first
    // two come off.
    while (!timers.empty() && timers.begin()->first <= now) {
      auto e = timers.begin()->second;
      timers.erase(timers.begin());
      e->pending = false;
      due.push_back(std::move(e));
    }
    return due;
  }
};

namespace {
struct ManualCancel {
  std::weak_ptr<void> core_alive;
  std::mutex* mutex;
  std::function<void()> cancel;  // runs with the mutex held
  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    // Held for the whole call, since the mutex lives inside the core. Being declared before the
    // lock, it is released after the unlock.
    auto alive = core_alive.lock();
    if (!alive) return;
    std::lock_guard lock(*mutex);
    cancel();
  }
};
}  // namespace

ManualClock::ManualClock(WallTime wall) : core_(std::make_shared<Core>()) {
  core_->wall = wall;
}

// Waits still pending end with operation_aborted instead of being dropped, so their coroutines
// resume and can unwind.
ManualClock::~ManualClock() {
  std::vector<std::shared_ptr<Core::Entry>> left;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& [deadline, e] : core_->timers) {
      e->pending = false;
      left.push_back(e);
    }
    core_->timers.clear();
  }
  for (auto& e : left) complete_later(e->io, std::move(*e->handler), asio::error::operation_aborted);
}

Instant ManualClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->now;
}

Duration ManualClock::since_boot() const {
  std::lock_guard lock(core_->mutex);
  return core_->boot;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(core_->mutex);
  return core_->wall;
}

void ManualClock::async_wait_until(const asio::any_io_executor& io, Instant deadline, TimerHandler handler) {
  std::unique_lock lock(core_->mutex);
  if (deadline <= core_->now) {
    lock.unlock();
    complete_later(io, std::move(handler), {});
    return;
  }
  auto entry = std::make_shared<Core::Entry>();
  entry->io = io;
  entry->core = core_;
  // Read before the handler is moved into the entry, which leaves nothing to ask for a slot.
  auto slot = asio::get_associated_cancellation_slot(handler);
  entry->handler.emplace(std::move(handler));
  // Equal deadlines keep their insertion order, so they also come due in the order they were
  // registered.
  entry->where = core_->timers.emplace(deadline, entry);
  detail::track_parked(io, entry);
  if (slot.is_connected()) {
    // Weak, so a hook left in the slot does not keep a finished entry alive. The raw core pointer
    // is used only while ManualCancel holds the core.
    std::weak_ptr<Core::Entry> weak_entry = entry;
    Core* core = core_.get();
    slot.template emplace<ManualCancel>(ManualCancel{core_, &core_->mutex, [weak_entry, core] {
                                                       auto e = weak_entry.lock();
                                                       if (!e || !e->pending) return;
                                                       e->pending = false;
                                                       core->timers.erase(e->where);
                                                       complete_later(e->io, std::move(*e->handler),
                                                                      asio::error::operation_aborted);
                                                     }});
  }
}

// A negative step counts as zero. Due entries are collected under the lock but posted after it,
// and a wait their handlers register is measured against the new time.
void ManualClock::advance(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  std::vector<std::shared_ptr<Core::Entry>> due;
  {
    std::lock_guard lock(core_->mutex);
    core_->now += d;
    core_->boot += d;
    core_->wall += d;
    due = core_->take_due();
  }
  for (auto& e : due) complete_later(e->io, std::move(*e->handler), {});
}

// Steps to the earliest deadline, completing every wait that shares it. With now at 24 h and
// deadlines 5 s and 9 s later, it moves 5 s and leaves the second pending. The lock is released
// first because advance() takes it again.
bool ManualClock::advance_to_next() {
  Duration step;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->timers.empty()) return false;
    step = core_->timers.begin()->first - core_->now;
  }
  advance(step < Duration::zero() ? Duration::zero() : step);
  return true;
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(core_->mutex);
  core_->wall = t;
}

// Behaves like a machine asleep: boot and wall time move while now stands still, so no deadline is
// reached. On a new clock, suspending for 1 h gives a since_boot() of 2 h and leaves now at 24 h.
void ManualClock::suspend_for(Duration d) {
  std::lock_guard lock(core_->mutex);
  core_->boot += d;
  core_->wall += d;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(core_->mutex);
  return core_->timers.size();
}

Instant ManualClock::next_deadline() const {
  std::lock_guard lock(core_->mutex);
  return core_->timers.empty() ? Instant::max() : core_->timers.begin()->first;
}

// ---- current clock ----

Clock& current_clock() noexcept {
  return *current_slot().load(std::memory_order_acquire);
}

// Guards must end in reverse order of creation, as each puts back the clock it found. The clock
// passed in must outlive its guard.
ScopedClock::ScopedClock(Clock& clock) noexcept
    : previous_(current_slot().exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() {
  current_slot().store(previous_, std::memory_order_release);
}

}  // namespace runtime
