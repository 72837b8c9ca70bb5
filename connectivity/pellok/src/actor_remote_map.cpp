#include "actor_remote_map.hpp"

#include "diagnostics/issue.hpp"
#include "runtime/errors.hpp"

namespace pellok {

namespace {

// Runs one actor; a failure is reported and taken as an end without leftovers, so the socket
// actor, which collects the exits, is not taken down with it.
runtime::Awaitable<RemoteActorExit> guarded(RemoteActorBody body, RemoteActorStart start) {
  const EndpointId id = start.id;
  std::exception_ptr failure;
  try {
    auto exit = co_await body(std::move(start));
    co_return exit;
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  diagnostics::report_issue("The remote-state actor of " + id.fmt_short() + " failed: " + runtime::describe(failure));
  co_return RemoteActorExit{id, {}};
}

}  // namespace

ActorRemoteMap::ActorRemoteMap(RemoteMapInputs inputs, RemoteActorBody body)
    : inputs_(std::move(inputs)),
      mapped_addrs_(inputs_.shared ? inputs_.shared->mapped_addrs : MappedAddrs()),
      body_(std::move(body)),
      table_(std::make_shared<const Table>()) {
  inputs_.shared.reset();
}

ActorRemoteMap::~ActorRemoteMap() = default;

std::optional<runtime::Sender<RemoteStateMessage>> ActorRemoteMap::get(const EndpointId& id) const {
  const auto t = table();
  const auto it = t->find(id);
  if (it == t->end()) return std::nullopt;
  return it->second;
}

std::size_t ActorRemoteMap::size() const { return table()->size(); }

void ActorRemoteMap::store(const EndpointId& id, runtime::Sender<RemoteStateMessage> tx) {
  auto next = std::make_shared<Table>(*table());
  (*next)[id] = std::move(tx);
  table_.store(std::move(next), std::memory_order_release);
}

void ActorRemoteMap::remove(const EndpointId& id) {
  const auto current = table();
  if (!current->contains(id)) return;
  auto next = std::make_shared<Table>(*current);
  next->erase(id);
  table_.store(std::move(next), std::memory_order_release);
}

bool ActorRemoteMap::try_send_datagram(const EndpointId& id, SendDatagram message) {
  auto tx = get(id);
  if (!tx) return false;
  RemoteStateMessage m = std::move(message);
  return tx->try_send(m) == runtime::TrySend::Sent;
}

void ActorRemoteMap::network_change(bool is_major) {
  for (const auto& [id, tx] : *table()) {
    auto copy = tx;
    (void)copy.try_send(RemoteStateMessage(NetworkChange{is_major}));  // full or closed: missed
  }
}

runtime::Sender<RemoteStateMessage> ActorRemoteMap::spawn_actor(const EndpointId& id,
                                                                 std::vector<RemoteStateMessage> initial) {
  // Every actor of this remote, and every connect to it, shares one mapped address.
  (void)mapped_addrs_.endpoint_mapped_addr(id);
  auto [tx, rx] = runtime::channel<RemoteStateMessage>(kRemoteStateInboxCapacity);
  auto token = inputs_.token.child();
  RemoteActorStart start{id, std::move(initial), std::move(rx), token};
  // The actor watches its token and stops on its own, handing back what is queued; dropping
  // the map aborts whatever still runs.
  tasks_.spawn(inputs_.executor, guarded(body_, std::move(start)));
  ++spawn_count_;
  spawned_->notify_all();
  return tx;
}

runtime::Awaitable<void> ActorRemoteMap::send_to_actor(EndpointId id, RemoteStateMessage message) {
  // Shutting down: no actor starts any more; a reply channel in the message closes with it.
  if (inputs_.token.is_cancelled()) co_return;
  auto tx = get(id);
  if (!tx) {
    tx = spawn_actor(id, {});
    store(id, *tx);
  }
  for (;;) {
    const auto sent = tx->try_send(message);  // left untouched unless sent
    if (sent == runtime::TrySend::Sent) co_return;
    if (sent == runtime::TrySend::Closed) break;
    // Full: wait for room without handing the message over, then try again.
    bool closed = false;
    try {
      auto permit = co_await tx->reserve();
    } catch (const runtime::SystemError& e) {
      if (e.code() != runtime::make_error_code(runtime::RuntimeErrc::Closed)) throw;
      closed = true;
    }
    if (closed) break;
  }
  // The actor has ended. Its exit may already have been collected by next_stopped_actor.
  if (auto it = collected_.find(id); it != collected_.end()) {
    auto leftovers = std::move(it->second);
    collected_.erase(it);
    leftovers.push_back(std::move(message));
    (void)handle_exit(RemoteActorExit{id, std::move(leftovers)});
    co_return;
  }
  for (;;) {
    auto exit = co_await next_exit();
    if (exit.id == id) {
      exit.leftovers.push_back(std::move(message));
      (void)handle_exit(std::move(exit));
      co_return;
    }
    (void)handle_exit(std::move(exit));
  }
}

bool ActorRemoteMap::handle_exit(RemoteActorExit exit) {
  if (exit.leftovers.empty() || inputs_.token.is_cancelled()) {
    remove(exit.id);
    return false;
  }
  auto tx = spawn_actor(exit.id, std::move(exit.leftovers));
  store(exit.id, std::move(tx));
  return true;
}

runtime::Awaitable<RemoteActorExit> ActorRemoteMap::next_exit() {
  for (;;) {
    if (tasks_.empty()) {
      const auto seen = spawn_count_;
      auto another = [this, seen] { return spawn_count_ != seen; };
      co_await spawned_->wait_until(another);
      continue;
    }
    auto done = co_await tasks_.join_next();
    if (!done) continue;
    // Cancelled actors (only when the map goes) leave no exit.
    if (!done->completed()) continue;
    co_return std::move(*done->value);
  }
}

runtime::Awaitable<EndpointId> ActorRemoteMap::next_stopped_actor() {
  auto exit = co_await next_exit();
  const EndpointId id = exit.id;
  collected_[id] = std::move(exit.leftovers);
  co_return id;
}

void ActorRemoteMap::actor_stopped(const EndpointId& id) {
  const auto it = collected_.find(id);
  if (it == collected_.end()) return;  // a send has restarted it already
  RemoteActorExit exit{id, std::move(it->second)};
  collected_.erase(it);
  (void)handle_exit(std::move(exit));
}

std::shared_ptr<RemoteMap> ActorRemoteMapFactory::create(RemoteMapInputs inputs) {
  auto body = make_body_(inputs);
  return std::make_shared<ActorRemoteMap>(std::move(inputs), std::move(body));
}

}  // namespace pellok
