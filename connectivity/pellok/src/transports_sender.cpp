/*
 * Sends QUIC datagrams over IP sockets, relay channels or custom transports, whichever kind the
 * network path names. A single attempt never waits: it reports sent, dropped, failed, or blocked
 * on a socket or a full relay queue. The waiting form repeats that attempt, sleeping on whatever
 * blocked it, and turns the outcome into an error code in which a dropped datagram counts as
 * success. On top of that, a task sends one datagram over several paths at once under a common
 * deadline.
 */
#include "pellok/transports_sender.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "debug_form.hpp"
#include "runtime/errors.hpp"
#include "runtime/task_group.hpp"
#include "runtime/until.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {

namespace ip = boost::asio::ip;

namespace {

// The plain form of a QUIC destination: IPv4-mapped as IPv4, IPv6 with scope id 0 (and, as
// Address keeps none, flow label 0).
quic::Address plain_destination(const quic::Address& to) {
  auto a = quic::unmap(to);
  if (a.address().is_v6()) {
    // `to_v6` yields a copy, so the cleared scope id only takes effect once the address is set
    // back.
    auto v6 = a.address().to_v6();
    v6.scope_id(0);
    a.address(ip::address(v6));
  }
  return a;
}

// The relay actor's item for `transmit`: the contents copied once into a shared buffer.
OutgoingRelayDatagram relay_item(const RelayPath& path, const quic::Transmit& transmit) {
  Datagrams d;
  d.ecn = transmit.ecn;
  // A segment size is kept only when it really splits the contents: 3000 bytes at 1200 keep it,
  // while 1000 bytes at 1200 travel as one plain datagram. Zero counts as unset.
  if (transmit.segment_size && *transmit.segment_size > 0 && *transmit.segment_size < transmit.contents.size()) {
    d.segment_size = static_cast<std::uint16_t>(std::min<std::size_t>(*transmit.segment_size, 0xffff));
  }
  d.contents = SharedBytes::copy_of(transmit.contents);
  return OutgoingRelayDatagram{path.endpoint_id, path.url, std::move(d)};
}

}  // namespace

TransportsSender::TransportsSender(IpTransports ip, std::vector<runtime::Sender<OutgoingRelayDatagram>> relay,
                                   std::vector<std::shared_ptr<CustomTransport>> custom)
    : ip_(std::move(ip)), relay_(std::move(relay)), custom_(std::move(custom)) {
  // The limit is the smallest among all IP and custom transports, since the path, and so the
  // transport, is only known at send time. With transports allowing 64 and 1 the result is 1.
  // Relay channels have no say in it, and no transports at all, or a reported 0, still gives 1.
  std::optional<std::size_t> least;
  for (const auto& t : ip_.all()) {
    const auto n = t->socket()->max_transmit_segments();
    least = std::min(least.value_or(n), n);
  }
  for (const auto& c : custom_) {
    const auto n = c->max_transmit_segments();
    least = std::min(least.value_or(n), n);
  }
  max_transmit_segments_ = std::max<std::size_t>(1, least.value_or(1));
}

// Picks the first socket of the remote's family whose config accepts the local and remote pair, so
// list order matters. Failing that, it falls back to the family's default socket. The pointer
// belongs to `ip_`; null means no socket fits.
const IpTransport* TransportsSender::choose_ip(const quic::Address& remote,
                                               const std::optional<ip::address>& local) const {
  const bool v6 = remote.address().is_v6();
  const auto& list = v6 ? ip_.v6 : ip_.v4;
  for (const auto& t : list) {
    if (t->config().is_valid_send_addr(local, remote)) return t.get();
  }
  const auto& index = v6 ? ip_.default_v6_index : ip_.default_v4_index;
  if (!index || *index >= list.size()) return nullptr;
  const auto& d = list[*index];
  if (!d->config().is_default) return nullptr;
  // The default socket skips the config check above, so a local address of the other family has to
  // be ruled out here.
  if (local && local->is_v6() != v6) return nullptr;
  return d.get();
}

SendOutcome TransportsSender::send_ip(const quic::Address& remote, const std::optional<ip::address>& local,
                                      const quic::Transmit& transmit) const {
  // Converted before the choice, so that an IPv4-mapped remote is matched against the IPv4 sockets
  // and not the IPv6 ones.
  const auto to = plain_destination(remote);
  const auto* t = choose_ip(to, local);
  if (!t) return {SendOutcome::Kind::Dropped, {}, nullptr};
  quic::Transmit out = transmit;
  out.destination = to;
  out.source = local;
  const auto& socket = t->socket();
  switch (socket->try_send(out)) {
    case quic::SendStatus::Sent:
      return {SendOutcome::Kind::Sent, {}, nullptr};
    case quic::SendStatus::WouldBlock:
      // The blocked socket goes back with the outcome so that the caller can await its
      // writability.
      return {SendOutcome::Kind::IpBlocked, {}, socket};
    case quic::SendStatus::Failed:
      break;
  }
  // A failed send is an error only if the socket has closed; otherwise just this datagram is given
  // up and later ones may still pass.
  if (!socket->is_open()) {
    return {SendOutcome::Kind::Failed, make_error_code(TransportErrc::SocketClosed), nullptr};
  }
  return {SendOutcome::Kind::Dropped, {}, nullptr};  // refused by the system: lost
}

SendOutcome TransportsSender::send_relay(const RelayPath& path, const quic::Transmit& transmit) const {
  if (relay_.empty()) return {SendOutcome::Kind::Dropped, {}, nullptr};
  // Tries the channels in order and uses the first with room. A full one passes the turn on, but a
  // closed one ends the attempt at once, even if others follow.
  for (auto& tx : relay_) {
    runtime::Permit<OutgoingRelayDatagram> slot;
    switch (tx.try_reserve(slot)) {
      case runtime::TrySend::Full:
        continue;
      case runtime::TrySend::Closed:
        return {SendOutcome::Kind::Failed, make_error_code(TransportErrc::ChannelClosed), nullptr};
      case runtime::TrySend::Sent:
        break;
    }
    // The slot is already reserved, so the contents are copied only when there is room for them.
    slot.send(relay_item(path, transmit));
    return {SendOutcome::Kind::Sent, {}, nullptr};
  }
  return {SendOutcome::Kind::RelayFull, {}, nullptr};
}

SendOutcome TransportsSender::send_custom(const CustomPath& path, const quic::Transmit& transmit) const {
  for (const auto& c : custom_) {
    if (!c->accepts(path.remote)) continue;
    switch (c->try_send(path.remote, path.local, transmit)) {
      case quic::SendStatus::Sent:
        return {SendOutcome::Kind::Sent, {}, nullptr};
      case quic::SendStatus::Failed:
        return {SendOutcome::Kind::Dropped, {}, nullptr};
      case quic::SendStatus::WouldBlock:
        // Another transport may accept the same remote. If all that accept it are blocked the
        // datagram is dropped, so custom paths never make `send` wait.
        continue;
    }
  }
  return {SendOutcome::Kind::Dropped, {}, nullptr};
}

SendOutcome TransportsSender::try_send(const NetworkPath& path, const quic::Transmit& transmit) const {
  if (const auto* p = path.ip()) return send_ip(to_quic_address(p->remote), p->local, transmit);
  if (const auto* p = path.relay()) return send_relay(*p, transmit);
  // A path that is neither IP nor relay must be custom, as the pointer is dereferenced unchecked.
  return send_custom(*path.custom(), transmit);
}

namespace {

runtime::Awaitable<std::error_code> send_waiting(TransportsSender sender,
                                                 std::vector<runtime::Sender<OutgoingRelayDatagram>> relay,
                                                 NetworkPath path, quic::Transmit transmit) {
  // Each wait ends with progress (a writable socket, a free slot) or the socket's end, so a few
  // rounds suffice; the bound only keeps a misbehaving socket from spinning.
  for (int round = 0; round < 64; ++round) {
    auto r = sender.try_send(path, transmit);
    switch (r.kind) {
      case SendOutcome::Kind::Sent:
      case SendOutcome::Kind::Dropped:
        co_return std::error_code{};
      case SendOutcome::Kind::Failed:
        co_return r.error;
      case SendOutcome::Kind::IpBlocked:
        // Being writable doesn't mean the datagram went out, so the next round starts over, socket
        // choice included.
        co_await r.blocked->writable();
        continue;
      case SendOutcome::Kind::RelayFull: {
        // Wait for a slot of the (single) relay channel and send into it.
        runtime::Permit<OutgoingRelayDatagram> slot;
        bool closed = false;
        try {
          // `front` is valid here: `RelayFull` is only returned when the relay list, the same one
          // passed in by `send`, is not empty.
          slot = co_await relay.front().reserve();
        } catch (const runtime::SystemError& e) {
          // Cancellation must reach the awaiting task as such and not be mistaken for a closed
          // channel.
          if (e.code() == runtime::cancelled_code()) throw;
          closed = true;  // the relay actor is gone
        }
        if (closed || !slot.valid()) co_return make_error_code(TransportErrc::ChannelClosed);
        slot.send(relay_item(*path.relay(), transmit));
        co_return std::error_code{};
      }
    }
  }
  co_return std::error_code{};
}

}  // namespace

runtime::Awaitable<std::error_code> TransportsSender::send(NetworkPath path, quic::Transmit transmit) const {
  // The coroutine gets its own copy of this sender, so the returned awaitable may outlive the
  // object it was called on.
  return send_waiting(*this, relay_, std::move(path), transmit);
}

std::string TransportsSender::debug(bool alternate) const {
  auto list = [&](const std::vector<std::shared_ptr<IpTransport>>& l) {
    std::vector<std::string> items;
    for (const auto& t : l) {
      const auto& c = t->config();
      std::string config = c.is_v4() ? "V4 { ip_net: " : "V6 { ip_net: ";
      config += c.ip.to_string() + "/" + std::to_string(c.prefix_len);
      if (!c.is_v4()) config += ", scope_id: " + std::to_string(c.scope_id);
      config += ", port: " + std::to_string(c.port) + ", is_required: " + (c.is_required ? "true" : "false") +
                ", is_default: " + (c.is_default ? "true" : "false") + " }";
      // The sender is the socket's own, whatever its state.
      items.push_back(DebugStruct("IpSender", alternate)
                          .field("config", config)
                          .field("sender", "UdpSender")
                          .field("metrics", "Metrics")
                          .finish());
    }
    return debug_list(items, alternate);
  };
  auto index = [](const std::optional<std::size_t>& i) {
    return debug_option(i ? std::optional<std::string>(std::to_string(*i)) : std::nullopt);
  };
  std::vector<std::string> relay;
  for (const auto& r : relay_) relay.push_back(relay_sender_debug(r, alternate));
  std::vector<std::string> custom(custom_.size(), "CustomSender");
  return DebugStruct("TransportsSender", alternate)
      .field("ip", DebugStruct("IpTransportsSender", alternate)
                       .field("v4", list(ip_.v4))
                       .field("default_v4_index", index(ip_.default_v4_index))
                       .field("v6", list(ip_.v6))
                       .field("default_v6_index", index(ip_.default_v6_index))
                       .finish())
      .field("relay", debug_list(relay, alternate))
      .field("custom", debug_list(custom, alternate))
      .field("max_transmit_segments", std::to_string(max_transmit_segments_))
      .finish();
}

runtime::Awaitable<void> send_datagram_task(TransportsSender sender, SendDatagram datagram,
                                            std::vector<NetworkPath> paths, runtime::Clock& clock,
                                            std::chrono::milliseconds limit) {
  // Taken once before any send starts, so all paths share one deadline instead of each getting the
  // full limit.
  const auto deadline = clock.now() + limit;
  quic::Transmit transmit;
  transmit.contents = datagram.contents;
  transmit.ecn = datagram.ecn;
  transmit.segment_size = datagram.segment_size;
  runtime::TaskGroup sends(co_await boost::asio::this_coro::executor);
  for (auto& path : paths) {
    // The lambda captures nothing on purpose: it is a temporary that is gone after this statement,
    // while its parameters live on in the coroutine. Send errors are discarded, so one failing
    // path doesn't affect the others.
    sends.spawn([](TransportsSender s, NetworkPath p, quic::Transmit t) -> runtime::Awaitable<void> {
      (void)co_await s.send(std::move(p), t);
    }(sender, std::move(path), transmit));
  }
  const auto ended = co_await runtime::until(deadline, sends.wait(), clock);
  if (!ended) {
    sends.cancel();
    // Cancelling only asks the sends to stop; this second wait lets them finish before the task's
    // own locals go.
    co_await sends.wait();
  }
}

}  // namespace pellok
