/*
 * Runs the actor that spreads outgoing datagrams over relays, with one child task, an active
 * relay, for each relay URL. Its loop waits on cancellation, ended children, messages and
 * datagrams together. A datagram goes to the child of its URL, else to a child that says it relays
 * for the destination, else to a newly started one. When that child's queue is full, the datagram
 * is parked and no other is taken until it is settled, so the pressure passes back to the incoming
 * queue. The table of children is used by the actor's own task alone and needs no lock.
 */
#include "pellok/relay_actor.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>

#include "runtime/join_set.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/until.hpp"

namespace pellok {

namespace {

using runtime::Awaitable;

}  // namespace

std::vector<IpAddr> system_interface_addrs() {
  std::vector<IpAddr> out;
  ifaddrs* list = nullptr;
  // On failure there is no list to free, and the caller sees an empty result, the same as for no
  // addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface entry may come without an address.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      // Copied into a properly typed struct instead of read through a cast pointer, which avoids
      // alignment and aliasing trouble.
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      boost::asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      // The scope id is kept, as the same link-local address can exist on several interfaces.
      out.emplace_back(boost::asio::ip::address_v6(bytes, sin6.sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// A wait that only cancellation ends: the branch of a select that is off for this round.
template <class T>
Awaitable<T> never() {
  // The token lives in this coroutine and no one else can reach it, so it is never cancelled. The
  // throw below covers the way out, as there is no value of T to return.
  const runtime::CancellationToken nobody_cancels;
  co_await nobody_cancels.cancelled();
  runtime::throw_cancelled();
}

bool is_cancellation(const runtime::SystemError& e) {
  return e.code() == runtime::cancelled_code();
}

// The active relay of `url` relays for `destination`: its URL, else none (a no, a dropped
// reply or a closed channel alike).
Awaitable<std::optional<RelayUrl>> ask_route(RelayUrl url, runtime::Sender<RouteQuery> queries, EndpointId destination) {
  // The parameters are taken by value because this runs as a task of its own, beyond the loop that
  // spawns it.
  auto [reply_tx, reply_rx] = runtime::oneshot<bool>();
  RouteQuery query{destination, std::move(reply_tx)};
  try {
    co_await queries.send(std::move(query));
    const bool yes = co_await reply_rx.recv();
    if (yes) co_return url;
  } catch (const runtime::SystemError& e) {
    // Cancellation must go on as cancellation; swallowed here, it would look like a "no" from the
    // relay.
    if (is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

// Puts `command` in the channel once there is room; a closed channel drops it.
Awaitable<void> send_command(runtime::Sender<ActiveRelayCommand> commands, ActiveRelayCommand command) {
  try {
    co_await commands.send(std::move(command));
  } catch (const runtime::SystemError& e) {
    if (is_cancellation(e)) throw;
  }
}

// A slot in the channel once there is room; none when it closed.
Awaitable<std::optional<runtime::Permit<OutgoingRelayDatagram>>> room_in(runtime::Sender<OutgoingRelayDatagram> to) {
  try {
    co_return co_await to.reserve();
  } catch (const runtime::SystemError& e) {
    if (is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

// Takes the set by reference, so the set must outlive the wait. The tasks' results are thrown
// away.
template <class T>
Awaitable<void> join_all(runtime::JoinSet<T>& set) {
  for (;;) {
    auto ended = co_await set.join_next();
    if (!ended) co_return;
  }
}

// One datagram that did not fit into its active relay's queue.
struct DeferredSend {
  runtime::Sender<OutgoingRelayDatagram> to;
  OutgoingRelayDatagram datagram;
};

// Owns the active relays in two parts that start_active_relay() fills together: the senders by URL
// and the tasks in a join set. A task may end before its senders are removed, so a send has to
// cope with a closed channel until reap() has run.
class RelayActor {
 public:
  RelayActor(RelayActorConfig config, runtime::Sender<RelayRecvDatagram> datagram_recv_queue,
             std::shared_ptr<RelayDatagramDrops> drops, runtime::CancellationToken cancel_token)
      : config_(std::move(config)),
        datagram_recv_queue_(std::move(datagram_recv_queue)),
        drops_(std::move(drops)),
        cancel_token_(std::move(cancel_token)) {}

  Awaitable<void> run(runtime::Receiver<RelayActorMessage> inbox, runtime::Receiver<OutgoingRelayDatagram> datagram_queue) {
    // Set before anything else, since every task the actor spawns runs on it.
    executor_ = co_await boost::asio::this_coro::executor;
    std::optional<DeferredSend> pending_send;
    bool running = true;
    // Datagrams for a relay that runs already are handed on without the select (which costs
    // more than a datagram); after kReadyRun of them in a row, the select lets the rest in.
    constexpr int kReadyRun = 64;
    int ready_run = 0;
    while (running) {
      // Skipped while a datagram is parked, as there is room for only one, and after cancellation,
      // so that the select can end the loop.
      if (!pending_send && ready_run < kReadyRun && !cancel_token_.is_cancelled()) {
        std::optional<OutgoingRelayDatagram> datagram;
        if (datagram_queue.try_recv(datagram) == runtime::TryRecv::Received) {
          ++ready_run;
          auto deferred = co_await route(std::move(*datagram));
          pending_send = std::move(deferred);
          continue;
        }
      }
      // With 200 datagrams waiting, 64 go through above, then one round of the select runs, and
      // the count starts again at 0.
      ready_run = 0;
      // Joining an empty set yields at once, which would make this loop spin; the branch is
      // therefore off while there are no tasks.
      auto task_end = active_relay_tasks_.empty() ? never<std::optional<runtime::JoinResult<void>>>()
                                                  : active_relay_tasks_.join_next();
      // While a datagram is parked the queue is left alone, so that one cannot be overwritten.
      auto next_datagram = pending_send ? never<std::optional<OutgoingRelayDatagram>>() : datagram_queue.recv();
      // Waits for a slot, not for a send: if another branch wins the round, the datagram is still
      // in pending_send and the next round tries again.
      auto delivered = pending_send ? room_in(pending_send->to)
                                    : never<std::optional<runtime::Permit<OutgoingRelayDatagram>>>();
      // The position of an argument is its case number below and its priority when several are
      // ready: cancellation first, datagrams after messages.
      auto event = co_await runtime::select_biased(cancel_token_.cancelled(), std::move(task_end), inbox.recv(),
                                                   std::move(next_datagram), std::move(delivered));
      switch (event.index()) {
        case 0:
          running = false;
          break;
        case 1:
          reap();
          break;
        case 2: {
          auto& message = std::get<2>(event);
          if (!message) {
            running = false;
            break;
          }
          // Handling can wait on a relay's full command channel, so cancellation has to be able to
          // cut it short.
          auto handling = handle_message(std::move(*message));
          (void)co_await runtime::select_biased(std::move(handling), cancel_token_.cancelled());
          break;
        }
        case 3: {
          auto& datagram = std::get<3>(event);
          if (!datagram) {
            running = false;
            break;
          }
          auto deferred = co_await route(std::move(*datagram));
          pending_send = std::move(deferred);
          break;
        }
        default: {
          auto& permit = std::get<4>(event);
          if (permit) {
            (void)permit->send(std::move(pending_send->datagram));
          } else {
            count_not_sent(pending_send->datagram);  // its active relay ended
          }
          pending_send.reset();
          break;
        }
      }
    }
    pending_send.reset();
    co_await shutdown();
  }

 private:
  // The senders of the active relay of `url`, started now when there is none.
  ActiveRelaySenders start_active_relay(const RelayUrl& url) {
    // One active relay for each URL: a second request gets the senders of the first.
    if (auto it = active_relays_.find(url); it != active_relays_.end()) return it->second;
    std::optional<std::string> token;
    // A URL that the relay map does not know is dialled without a token.
    if (auto relay = config_.relay_map.get(url)) token = relay->auth_token;
    pellok_relay::RelayClient dial_settings{url,
                                            config_.dial.tls_config,
                                            config_.dial.proxy_url,
                                            std::move(token),
                                            config_.dial.dialer,
                                            config_.address_family_selector,
                                            config_.secret_key};
    auto started = pellok::start_active_relay(
        executor_, ActiveRelayInputs{std::move(dial_settings), datagram_recv_queue_, config_.my_relay,
                                     cancel_token_.child(), drops_});
    active_relay_tasks_.add(std::move(started.task));
    // A new relay learns here that it is home. set_home() relies on this and stores the new home
    // before it starts the relay; reap() relies on it when it restarts one.
    if (auto home = config_.my_relay.get(); home && home->url == url) {
      (void)started.senders.command_sender.try_send(ActiveRelayCommand{SetHome{true}});
    }
    active_relays_.emplace(url, started.senders);
    return started.senders;
  }

  // Hands `datagram` to the active relay of its URL when one runs: none when there is none
  // (it is left as it was), else as try_send_datagram.
  std::optional<std::optional<DeferredSend>> send_to_running(OutgoingRelayDatagram& datagram) {
    // The outer optional says whether a relay runs for the URL, the inner one whether the datagram
    // has to be parked. Only an empty outer value sends route() on to look for another relay.
    auto it = active_relays_.find(datagram.url);
    if (it == active_relays_.end()) return std::nullopt;
    switch (it->second.datagram_sender.try_send(datagram)) {
      case runtime::TrySend::Full:
        // try_send leaves the datagram with the caller when the queue is full, so it can be moved
        // into the parked entry with its channel.
        return std::optional<DeferredSend>(DeferredSend{it->second.datagram_sender, std::move(datagram)});
      case runtime::TrySend::Sent:
        return std::optional<DeferredSend>();
      default:
        count_not_sent(datagram);  // an ended active relay
        return std::optional<DeferredSend>();
    }
  }

  void count_not_sent(const OutgoingRelayDatagram& datagram) {
    // One queued item can hold several datagrams, so their count is added, not 1. Relaxed order is
    // enough for a counter that guards no other data.
    drops_->not_sent.fetch_add(RelayDatagramDrops::count_of(datagram.datagrams), std::memory_order_relaxed);
  }

  // Routes one datagram as the select's branch does; returns what did not fit.
  Awaitable<std::optional<DeferredSend>> route(OutgoingRelayDatagram datagram) {
    // The usual case ends here, without the cost of a select.
    if (auto sent = send_to_running(datagram)) co_return std::move(*sent);
    auto routing = try_send_datagram(std::move(datagram));
    // Finding a route can wait for answers from other relays; cancellation ends that wait, and the
    // datagram goes with it.
    auto routed = co_await runtime::select_biased(std::move(routing), cancel_token_.cancelled());
    if (routed.index() == 0) co_return std::move(std::get<0>(routed));
    co_return std::nullopt;
  }

  // Routes one datagram; returns it with its channel when that active relay's queue is full.
  Awaitable<std::optional<DeferredSend>> try_send_datagram(OutgoingRelayDatagram datagram) {
    std::optional<ActiveRelaySenders> senders;
    if (auto it = active_relays_.find(datagram.url); it != active_relays_.end()) {
      senders = it->second;
    } else {
      // Used when no running relay says yes. With A and B running and a datagram for C, a yes from
      // B sends it through B; two refusals start C.
      RelayUrl chosen = datagram.url;
      if (!active_relays_.empty()) {
        runtime::JoinSet<std::optional<RelayUrl>> questions;
        for (const auto& [url, relay] : active_relays_) {
          // All the relays are asked at the same time, and the first yes to arrive decides.
          questions.spawn(executor_, ask_route(url, relay.query_sender, datagram.destination_id));
        }
        for (;;) {
          auto answer = co_await questions.join_next();
          if (!answer) break;
          // Three things must hold: the task ended normally, it left a value, and that value is a
          // URL and not a "no".
          if (answer->completed() && answer->value && *answer->value) {
            chosen = std::move(**answer->value);
            break;
          }
        }
      }
      // If the chosen relay already runs, this returns its senders and starts nothing.
      senders = start_active_relay(chosen);
    }
    switch (senders->datagram_sender.try_send(datagram)) {
      case runtime::TrySend::Full:
        co_return DeferredSend{std::move(senders->datagram_sender), std::move(datagram)};
      case runtime::TrySend::Sent:
        co_return std::nullopt;
      default:
        count_not_sent(datagram);  // an ended active relay
        co_return std::nullopt;
    }
  }

  Awaitable<void> handle_message(RelayActorMessage message) {
    if (auto* report = std::get_if<NetReportMessage>(&message)) {
      co_await set_home(report->report.preferred_relay);
    } else {
      co_await on_network_change();
    }
  }

  Awaitable<void> set_home(const std::optional<RelayUrl>& next) {
    const auto current = config_.my_relay.get();
    if (!next) {
      // The former home keeps believing it is home: no command goes out.
      if (current) config_.my_relay.set(std::nullopt);
      co_return;
    }
    // Announcing the same home again must not set its status back to Connecting.
    if (current && current->url == *next) co_return;
    // Stored before the relay is started, because start_active_relay() reads it to decide whether
    // to send SetHome.
    config_.my_relay.set(RelayStatus{*next, {RelayConnectionState::Kind::Connecting, nullptr}});
    runtime::JoinSet<void> sends;
    for (const auto& [url, relay] : active_relays_) {
      // Only the new home gets true. With A as home and B running, a change to B sends false to A
      // and true to B. One task for each send keeps a full channel from delaying the others.
      sends.spawn(executor_, send_command(relay.command_sender, ActiveRelayCommand{SetHome{url == *next}}));
    }
    co_await join_all(sends);
    (void)start_active_relay(*next);
  }

  Awaitable<void> on_network_change() {
    // A query given in the configuration takes the place of the system's list.
    auto ips = config_.interface_addrs ? config_.interface_addrs() : system_interface_addrs();
    runtime::JoinSet<void> sends;
    for (const auto& [url, relay] : active_relays_) {
      sends.spawn(executor_, send_command(relay.command_sender, ActiveRelayCommand{CheckLocalIps{ips}}));
    }
    co_await join_all(sends);
  }

  // Forgets the active relays that ended; the home relay always keeps one.
  void reap() {
    // Clears out all the tasks that have ended, without waiting; their results are not looked at.
    while (auto ended = active_relay_tasks_.try_join_next()) {
    }
    // A task result does not name its URL, so an ended relay is recognised by its closed command
    // channel.
    std::erase_if(active_relays_, [](const auto& entry) { return entry.second.command_sender.is_closed(); });
    // Must follow the removal above: with the ended entry still there, the lookup would return its
    // dead senders and nothing would be started.
    if (auto home = config_.my_relay.get()) (void)start_active_relay(home->url);
  }

  Awaitable<void> shutdown() {
    // Cancelled first, whatever ended the loop: the relays hold child tokens, and the wait below
    // counts on them stopping.
    cancel_token_.cancel();
    auto old = std::move(active_relay_tasks_);
    active_relay_tasks_ = runtime::JoinSet<void>{};
    // Refers to `old`, which therefore has to live until the wait is over.
    auto waiting = join_all(old);
    (void)co_await runtime::within(kRelayActorShutdownTimeout, std::move(waiting));
    // The relays still running after the deadline are aborted.
    old.abort_all();
    active_relays_.clear();
    // Lets go of the actor's own sender, so that it does not hold the receive queue open.
    datagram_recv_queue_ = runtime::Sender<RelayRecvDatagram>{};
  }

  RelayActorConfig config_;
  runtime::Sender<RelayRecvDatagram> datagram_recv_queue_;
  std::shared_ptr<RelayDatagramDrops> drops_;
  runtime::CancellationToken cancel_token_;
  runtime::Executor executor_;
  // Ordered by URL text, byte by byte.
  std::map<RelayUrl, ActiveRelaySenders> active_relays_;
  runtime::JoinSet<void> active_relay_tasks_;
};

// Owns the actor for as long as run() is going, since run() uses the members after each
// suspension.
Awaitable<void> run_relay_actor(std::unique_ptr<RelayActor> actor, runtime::Receiver<RelayActorMessage> inbox,
                                runtime::Receiver<OutgoingRelayDatagram> datagram_queue) {
  co_await actor->run(std::move(inbox), std::move(datagram_queue));
}

}  // namespace

runtime::Task<void> spawn_relay_actor(runtime::Executor ex, RelayActorConfig config, RelayActorChannels channels,
                                      runtime::CancellationToken cancel_token) {
  auto actor = std::make_unique<RelayActor>(std::move(config), std::move(channels.datagram_recv_queue),
                                            std::move(channels.drops), std::move(cancel_token));
  return runtime::spawn<void>(std::move(ex), run_relay_actor(std::move(actor), std::move(channels.inbox),
                                                             std::move(channels.datagram_queue)));
}

RelayActorFactory::RelayActorFactory(RelayDialConfig dial, InterfaceAddrsQuery interface_addrs)
    : dial_(std::move(dial)), interface_addrs_(std::move(interface_addrs)) {}

RelayTransport RelayActorFactory::create(RelayTransportInputs inputs) {
  // Taken before the key is moved into the configuration below.
  const EndpointId my_id = inputs.secret_key->public_key();
  auto [transport, channels] = make_relay_channels(inputs.my_relay, my_id);
  std::function<bool()> ipv6_first;
  // Reads the flag at each call, so later changes to it count. Without a flag the function stays
  // empty.
  if (inputs.ipv6_reported) ipv6_first = [flag = inputs.ipv6_reported] { return flag->load(); };
  // The dial settings and the address query are copied, so one factory can create several
  // transports.
  RelayActorConfig config{inputs.my_relay,           std::move(inputs.relay_map), dial_, std::move(inputs.secret_key),
                          std::move(ipv6_first), interface_addrs_};
  // With a child token, cancelling the parent stops the actor, while the actor's own cancel in
  // shutdown() stays below the parent.
  transport.actor = spawn_relay_actor(std::move(inputs.executor), std::move(config), std::move(channels),
                                      inputs.parent.child());
  // The move is written out because `transport` is a structured binding, which return does not
  // move by itself.
  return std::move(transport);
}

}  // namespace pellok
