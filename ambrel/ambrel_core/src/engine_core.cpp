/*
 * Publishes the host's state, events and open-session list through watch and broadcast channels,
 * and serves them through three coroutines that wait for something new. Writers hold a std::mutex,
 * so a change to the current value and its publication form one step. Callers of one coroutine
 * share a single receiver, whose seen position decides what counts as new, so an async lock lets
 * them through one at a time. Waits on a receiver race against the shutdown token, which is how
 * close() ends them.
 */
#include "engine_core.hpp"

#include <utility>

#include "admission.hpp"
#include "runtime/select.hpp"

namespace ambrel_core {

// The state channel starts with a default HostState rather than null, so update_state() can
// dereference the current snapshot from its first call.
EngineCore::EngineCore(const Key& secret) : secret_key(secret), public_key(admission::public_key(secret)) {
  // No equality: every publication is a change (a new snapshot, a new list).
  std::tie(state_sender_, state_receiver_) =
      runtime::watch<std::shared_ptr<const HostState>>(std::make_shared<const HostState>(), nullptr);
  std::tie(event_sender_, event_receiver_) = runtime::broadcast<HostEvent>(kEventRoom);
  std::tie(session_sender_, session_receiver_) = runtime::watch<std::vector<SessionEntry>>({}, nullptr);
}

bool EngineCore::update_state(const std::function<bool(HostState&)>& change) {
  // Held from the copy to the send: otherwise two writers could start from the same snapshot and
  // the later send would drop the earlier change. `change` runs under this non-recursive mutex, so
  // it must not call update_state() itself.
  std::lock_guard lock(state_write_);
  auto next = std::make_shared<HostState>(*state_sender_.get());
  if (!change(*next)) return false;
  state_sender_.send(std::move(next));
  return true;
}

void EngineCore::send_event(HostEvent e) {
  event_sender_.send(std::move(e));
}

SessionRegistration::SessionRegistration(std::shared_ptr<EngineCore> core, const Key& group,
                                         std::uint16_t port, bool owner)
    : core_(std::move(core)) {
  core_->send_event(SessionOpened{Bytes(group.begin(), group.end()), port});
  std::optional<std::string> name;
  if (!owner) {
    // The local pointer keeps this snapshot alive, so `it` stays valid even if another thread
    // publishes a new state meanwhile.
    const auto state = core_->state();
    const auto it = state->guests.find(group);
    name = it == state->guests.end() ? std::string() : it->second.name;
  }
  std::lock_guard lock(core_->sessions_write_);
  // Taken under the same lock as the append, so numbers are unique and the list stays in ascending
  // order. Two sessions with equal name and port still differ here, and the destructor removes
  // just its own.
  number_ = core_->next_session_number_++;
  core_->session_sender_.modify([&](std::vector<EngineCore::SessionEntry>& entries) {
    entries.push_back({number_, OpenSession{std::move(name), port}});
  });
}

SessionRegistration::~SessionRegistration() {
  std::lock_guard lock(core_->sessions_write_);
  // Published even when nothing was removed.
  core_->session_sender_.modify([&](std::vector<EngineCore::SessionEntry>& entries) {
    std::erase_if(entries, [&](const EngineCore::SessionEntry& e) { return e.number == number_; });
  });
}

boost::asio::awaitable<std::optional<Bytes>> guests_changed(std::shared_ptr<EngineCore> core) {
  auto guard = co_await core->state_receiver_lock_.lock();
  auto& receiver = core->state_receiver_;
  // An unread change is looked for before the shutdown: after an update followed by close(), the
  // next call still returns the list and the one after it answers absent.
  if (!receiver.has_changed()) {
    if (core->closed()) co_return std::nullopt;
    auto woke = co_await runtime::select_biased(receiver.changed(), core->shutdown.cancelled());
    if (woke.index() == 0 && !std::get<0>(woke)) co_return std::nullopt;  // the state's channel closed
    // A shutdown that meets a change not yet returned still returns it.
    if (woke.index() == 1 && !receiver.has_changed()) co_return std::nullopt;
  }
  const auto state = receiver.get_and_update();
  co_return encode_kept(*state);
}

boost::asio::awaitable<std::optional<std::vector<OpenSession>>> sessions_changed(
    std::shared_ptr<EngineCore> core) {
  auto guard = co_await core->session_receiver_lock_.lock();
  auto& receiver = core->session_receiver_;
  // Unlike guests_changed(), the shutdown comes first here, so a list change still unread at
  // close() is not returned.
  if (core->closed()) co_return std::nullopt;
  if (!receiver.has_changed()) {
    auto woke = co_await runtime::select_biased(receiver.changed(), core->shutdown.cancelled());
    if (woke.index() == 1 || !std::get<0>(woke)) co_return std::nullopt;
  }
  // The core may have been closed from another thread while the change was waking this call.
  if (core->closed()) co_return std::nullopt;
  const auto entries = receiver.get_and_update();
  std::vector<OpenSession> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.session);
  co_return out;
}

boost::asio::awaitable<std::optional<HostEvent>> next_event(std::shared_ptr<EngineCore> core) {
  auto guard = co_await core->event_receiver_lock_.lock();
  for (;;) {
    if (core->closed()) co_return std::nullopt;
    // Index 0 is the receive, index 1 the shutdown.
    auto got = co_await runtime::select_biased(core->event_receiver_.recv(), core->shutdown.cancelled());
    if (got.index() == 1) co_return std::nullopt;
    auto& received = std::get<0>(got);
    if (received.has_value()) co_return std::move(*received.value);
    if (received.closed()) co_return std::nullopt;
    // Fallen more than kEventRoom behind: skip the gap, then the oldest event still kept.
  }
}

}  // namespace ambrel_core
