#include "ambrel_core/objects.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <tuple>

#include "ambrel_core/admission.hpp"
#include "ambrel_core/runtime.hpp"

namespace ambrel_core {

struct Signal::Waiter {
  explicit Waiter(boost::asio::any_io_executor ex)
      : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
};

void Signal::bump() {
  {
    std::lock_guard lock(mutex_);
    ++value_;
  }
  wake_all();
}

void Signal::wake_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  if (woken.empty()) return;
  // Timers belong to the runtime thread; so does cancelling them.
  boost::asio::post(engine_runtime::executor(), [woken = std::move(woken)] {
    for (const auto& w : woken) w->timer.cancel();
  });
}

std::uint64_t Signal::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

boost::asio::awaitable<void> Signal::wait(std::uint64_t seen, const std::function<bool()>& stop) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (value_ > seen || stop()) co_return;
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
    // No other handler of the runtime thread runs between registering and
    // starting the wait, so a wake-up cannot slip in between.
    co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      std::lock_guard lock(mutex_);
      std::erase(waiters_, waiter);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

AsyncLock::Guard::~Guard() {
  if (l_ == nullptr) return;
  l_->busy_ = false;
  l_->released_.bump();
}

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  while (busy_) {
    co_await released_.wait(released_.value(), [this] { return !busy_; });
  }
  busy_ = true;
  co_return Guard(this);
}

EngineCore::EngineCore(const Key& secret) : secret_key(secret), public_key(admission::public_key(secret)) {}

void EngineCore::send_event(HostEvent e) {
  {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(e));
    ++events_sent;
    if (events.size() > kEventRoom) events.pop_front();
  }
  event_signal.bump();
}

std::vector<OpenSession> EngineCore::open_sessions() {
  std::lock_guard lock(sessions_mutex);
  std::vector<OpenSession> out;
  out.reserve(sessions.size());
  for (const auto& [entry, s] : sessions) out.push_back(s);
  return out;
}

void EngineCore::close() {
  closed_.store(true);
  state_changes.wake_all();
  session_changes.wake_all();
  event_signal.wake_all();
}

SessionRegistration::SessionRegistration(std::shared_ptr<EngineCore> core, const Key& group,
                                         std::uint16_t port, bool owner)
    : core_(std::move(core)) {
  core_->send_event(SessionOpened{Bytes(group.begin(), group.end()), port});
  std::optional<std::string> name;
  if (!owner) {
    std::shared_lock lock(core_->state_mutex);
    auto it = core_->state.guests.find(group);
    name = it == core_->state.guests.end() ? std::string() : it->second.name;
  }
  std::lock_guard lock(core_->sessions_mutex);
  entry_ = core_->next_session_entry++;
  core_->sessions.emplace_back(entry_, OpenSession{std::move(name), port});
  core_->session_changes.bump();
}

SessionRegistration::~SessionRegistration() {
  std::lock_guard lock(core_->sessions_mutex);
  std::erase_if(core_->sessions, [&](const auto& e) { return e.first == entry_; });
  core_->session_changes.bump();
}

namespace host_ops {

boost::asio::awaitable<std::optional<Bytes>> guests_changed(std::shared_ptr<EngineCore> core) {
  auto guard = co_await core->state_receiver_lock.lock();
  auto& c = *core;
  co_await c.state_changes.wait(c.state_seen, [&] { return c.closed(); });
  // A close that meets a version not yet seen still returns that version.
  std::shared_lock lock(c.state_mutex);
  if (c.state_version <= c.state_seen) co_return std::nullopt;
  c.state_seen = c.state_version;
  co_return encode_kept(c.state);
}

boost::asio::awaitable<std::optional<std::vector<OpenSession>>> sessions_changed(
    std::shared_ptr<EngineCore> core) {
  auto guard = co_await core->sessions_receiver_lock.lock();
  auto& c = *core;
  co_await c.session_changes.wait(c.sessions_seen, [&] { return c.closed(); });
  if (c.closed()) co_return std::nullopt;
  c.sessions_seen = c.session_changes.value();
  co_return c.open_sessions();
}

boost::asio::awaitable<std::optional<HostEvent>> next_event(std::shared_ptr<EngineCore> core) {
  auto guard = co_await core->events_receiver_lock.lock();
  auto& c = *core;
  for (int round = 0; round < 1000; ++round) {
    if (c.closed()) co_return std::nullopt;
    {
      std::lock_guard lock(c.events_mutex);
      const std::uint64_t first = c.events_sent - c.events.size();
      // Fallen behind: skip the gap to the oldest event still held.
      if (c.events_read < first) c.events_read = first;
      if (c.events_read < c.events_sent) {
        HostEvent e = c.events[c.events_read - first];
        ++c.events_read;
        co_return e;
      }
    }
    co_await c.event_signal.wait(c.event_signal.value(), [&] {
      std::lock_guard lock(c.events_mutex);
      return c.closed() || c.events_read < c.events_sent;
    });
  }
  co_return std::nullopt;
}

}  // namespace host_ops

bool AmbrelHost::restore_guests(std::span<const std::uint8_t> kept) {
  auto& c = core();
  std::unique_lock lock(c.state_mutex);
  if (!restore_kept(c.state, kept)) return false;
  c.publish_locked();
  return true;
}

Status AmbrelHost::set_owner_groups(const std::vector<Bytes>& groups) {
  KeySet set;
  for (const auto& g : groups) {
    if (g.size() != 32) return AmbrelError::invalid_key();
    Key k;
    std::copy(g.begin(), g.end(), k.begin());
    set.insert(k);
  }
  auto& c = core();
  std::unique_lock lock(c.state_mutex);
  ambrel_core::set_owner_groups(c.state, std::move(set));
  c.publish_locked();
  return ok();
}

Bytes AmbrelHost::kept_guests() const {
  std::shared_lock lock(core().state_mutex);
  return encode_kept(core().state);
}

std::uint64_t make_offline_host(const Key& secret_key) {
  return reinterpret_cast<std::uint64_t>(new AmbrelHost(std::make_shared<EngineCore>(secret_key)));
}

std::uint64_t make_offline_client(const Key& secret_key) {
  return reinterpret_cast<std::uint64_t>(new AmbrelClient(std::make_shared<EngineCore>(secret_key)));
}

}  // namespace ambrel_core
