// The socket's remote map: one remote-state actor task per remote endpoint, found through a
// table that the send path reads without a lock while the socket actor changes it.
//
//   send_to_actor       starts the remote's actor when it has none and queues the message,
//                       waiting while the inbox (16) is full. An actor that has just ended does
//                       not lose it: the ended actors are collected (others' exits handled on the
//                       way) until this remote's one comes out, and its successor gets the old
//                       actor's queued messages, then this one.
//   next_stopped_actor  the next remote whose actor ended; actor_stopped then restarts it with
//                       its leftovers, or forgets it when it left none. The remote keeps its
//                       endpoint-id mapped address either way.
//
// An actor that throws is reported as an issue and counts as ended without leftovers; the
// socket actor goes on.
//
// Threads: every method but try_send_datagram and network_change runs on the socket actor's
// task, the table's only writer; those two read the table from any task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pellok/remote_map.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_set.hpp"
#include "runtime/notify.hpp"

namespace pellok {

inline constexpr std::size_t kRemoteStateInboxCapacity = 16;

// What a new actor task is given.
struct RemoteActorStart {
  EndpointId id;
  std::vector<RemoteStateMessage> initial;  // handled first, in order
  runtime::Receiver<RemoteStateMessage> inbox;
  runtime::CancellationToken token;  // a child of the map's token
};
// What an actor hands back when it ends: the messages still queued in its inbox, in order.
struct RemoteActorExit {
  EndpointId id;
  std::vector<RemoteStateMessage> leftovers;
};
using RemoteActorBody = std::function<runtime::Awaitable<RemoteActorExit>(RemoteActorStart)>;

class ActorRemoteMap final : public RemoteMap {
 public:
  ActorRemoteMap(RemoteMapInputs inputs, RemoteActorBody body);
  ~ActorRemoteMap() override;

  bool try_send_datagram(const EndpointId& id, SendDatagram message) override;
  runtime::Awaitable<void> send_to_actor(EndpointId id, RemoteStateMessage message) override;
  void network_change(bool is_major) override;
  runtime::Awaitable<EndpointId> next_stopped_actor() override;
  void actor_stopped(const EndpointId& id) override;

  // A copy of the inbox sender of `id`'s actor; never starts one.
  [[nodiscard]] std::optional<runtime::Sender<RemoteStateMessage>> get(const EndpointId& id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  using Table = std::unordered_map<EndpointId, runtime::Sender<RemoteStateMessage>>;
  [[nodiscard]] std::shared_ptr<const Table> table() const { return table_.load(std::memory_order_acquire); }
  void store(const EndpointId& id, runtime::Sender<RemoteStateMessage> tx);
  void remove(const EndpointId& id);
  runtime::Sender<RemoteStateMessage> spawn_actor(const EndpointId& id, std::vector<RemoteStateMessage> initial);
  // Restarts `id` with its leftovers (true) or forgets it (false, the entry is gone).
  bool handle_exit(RemoteActorExit exit);
  // The next ended actor's exit, waiting while none has ended.
  runtime::Awaitable<RemoteActorExit> next_exit();

  RemoteMapInputs inputs_;  // without `shared`, which holds this map
  MappedAddrs mapped_addrs_;
  RemoteActorBody body_;
  std::atomic<std::shared_ptr<const Table>> table_;
  runtime::JoinSet<RemoteActorExit> tasks_;
  std::shared_ptr<runtime::Notify> spawned_ = std::make_shared<runtime::Notify>();
  std::uint64_t spawn_count_ = 0;
  // Exits taken by next_stopped_actor and not yet handled by actor_stopped.
  std::unordered_map<EndpointId, std::vector<RemoteStateMessage>> collected_;
};

class ActorRemoteMapFactory final : public RemoteMapFactory {
 public:
  explicit ActorRemoteMapFactory(std::function<RemoteActorBody(const RemoteMapInputs&)> make_body)
      : make_body_(std::move(make_body)) {}
  std::shared_ptr<RemoteMap> create(RemoteMapInputs inputs) override;

 private:
  std::function<RemoteActorBody(const RemoteMapInputs&)> make_body_;
};

}  // namespace pellok
