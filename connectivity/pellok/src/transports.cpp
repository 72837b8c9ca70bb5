#include "pellok/transports.hpp"

#include "debug_form.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "runtime/errors.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task_group.hpp"
#include "runtime/time.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {

namespace ip = boost::asio::ip;

namespace detail {

// What a receive waits on. Every source wakes the one notification; the epoch counts wake-ups
// (pokes, watches), so that none between two polls is lost.
struct ReceiveWake {
  runtime::Notify notify;
  std::uint64_t epoch = 0;
  std::vector<const void*> watched;                 // UDP sockets with a watch in place
  bool relay_watched = false;                       // a watch is receiving from the relay queue
  std::optional<RelayRecvDatagram> relay_received;  // what that watch took, not yet polled
  void wake() {
    ++epoch;
    notify.notify_all();
  }
  // For a watch that has just seen its source ready and ends after this: the receive that waits
  // resumes in the watch's frame, not a pass of the executor later.
  void wake_inline() {
    ++epoch;
    notify.notify_all_inline();
  }
};

}  // namespace detail

Transport::Transport(std::shared_ptr<SocketShared> shared, IpTransports ip, std::optional<RelayTransport> relay,
                     std::vector<std::shared_ptr<CustomTransport>> custom)
    : shared_(std::move(shared)),
      ip_(std::move(ip)),
      relay_(std::move(relay)),
      custom_(std::move(custom)),
      wake_(std::make_shared<detail::ReceiveWake>()) {
  std::vector<runtime::Sender<OutgoingRelayDatagram>> relay_senders;
  if (relay_) {
    relay_senders.push_back(relay_->relay_datagram_send_channel);
    relay_queue_ = std::make_shared<runtime::Receiver<RelayRecvDatagram>>(std::move(relay_->relay_datagram_recv_queue));
  }
  sender_ = TransportsSender(ip_, std::move(relay_senders), custom_);
}

Transport::~Transport() {
  // Ends the watches still waiting: the sockets' on their close, the relay queue's on its.
  for (const auto& t : ip_.all()) t->close();
  if (relay_queue_) relay_queue_->close();
}

void Transport::poke() {
  wake_->wake();
}

void Transport::notify_relay(RelayActorMessage message) {
  if (relay_) (void)relay_->actor_sender.try_send(std::move(message));
}

void Transport::close() {
  shared_->closed.store(true);
  for (const auto& t : ip_.all()) t->close();
  if (relay_queue_) relay_queue_->close();
  poke();
}

Transport::Poll Transport::poll_ip(IpTransport& t, std::span<std::uint8_t> buffer, quic::RecvMeta& meta,
                                   Received& from) {
  if (t.is_closed() || !t.socket()->is_open()) return Poll::Failed;
  // A socket whose watch is still in place has not become readable since a receive last found
  // it empty: asking it again would only cost a system call. When it becomes readable its watch
  // ends and wakes the receive, which then polls it.
  const void* key = t.socket().get();
  if (std::find(wake_->watched.begin(), wake_->watched.end(), key) != wake_->watched.end()) return Poll::Pending;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto ec = t.socket()->try_receive(buffer, meta);
    if (!ec) {
      from = Received{};
      return meta.length == 0 ? Poll::Empty : Poll::Ready;
    }
    if (ec == std::errc::resource_unavailable_try_again) return Poll::Pending;
    // An ICMP error report of an earlier send: nothing to deliver, look again.
    if (ec == std::errc::connection_refused || ec == std::errc::connection_reset ||
        ec == std::errc::host_unreachable || ec == std::errc::network_unreachable) {
      continue;
    }
    return Poll::Failed;
  }
  return Poll::Pending;
}

Transport::Poll Transport::poll_relay(std::span<std::uint8_t> buffer, quic::RecvMeta& meta, Received& from) {
  auto& relay = *relay_;
  // Items that cannot be delivered are dropped and the next one is looked at, as many as the
  // queue holds.
  for (std::size_t round = 0; round <= kRelayRecvQueueCapacity; ++round) {
    if (!relay.pending_item && wake_->relay_received) {
      relay.pending_item = std::move(wake_->relay_received);
      wake_->relay_received.reset();
    }
    if (!relay.pending_item) {
      // A watch is receiving: the queue has one receiver at a time, and it has the next item.
      if (wake_->relay_watched) return Poll::Pending;
      std::optional<RelayRecvDatagram> item;
      switch (relay_queue_->try_recv(item)) {
        case runtime::TryRecv::Empty:
          return Poll::Pending;
        case runtime::TryRecv::Closed:
          return Poll::Failed;
        case runtime::TryRecv::Received:
          break;
      }
      relay.pending_item = std::move(item);
    }
    auto& item = *relay.pending_item;
    auto& contents = item.datagrams.contents;
    const std::size_t b = buffer.size();
    const std::size_t r = contents.size();
    std::size_t take = r;
    std::size_t stride = 0;
    if (const auto s = item.datagrams.segment_size) {
      const std::size_t k = b / *s;
      const std::size_t fits = k * *s;
      take = r <= fits ? r : fits;
      stride = (k > 1 && take > *s) ? *s : take;
    } else {
      stride = take;
    }
    auto piece = contents.slice(0, take);
    contents.advance(take);
    if (item.datagrams.segment_size && contents.size() <= *item.datagrams.segment_size) {
      item.datagrams.segment_size.reset();
    }
    const bool used_up = contents.empty();
    const bool undeliverable = used_up ? (take == 0 || take > b) : take == 0;
    if (undeliverable) {
      relay.pending_item.reset();
      continue;
    }
    std::memcpy(buffer.data(), piece.span().data(), take);
    meta.length = take;
    meta.stride = stride;
    meta.ecn.reset();
    meta.destination.reset();
    from = Received{Received::Kind::Relay, RelayKey{item.url, item.src}, std::nullopt, std::nullopt};
    if (used_up) relay.pending_item.reset();
    return Poll::Ready;
  }
  return Poll::Pending;
}

Transport::Poll Transport::poll_custom(CustomTransport& t, std::span<std::uint8_t> buffer, quic::RecvMeta& meta,
                                       Received& from) {
  std::optional<CustomAddr> source, local;
  auto ec = t.try_receive(buffer, meta, source, local);
  if (ec == std::errc::resource_unavailable_try_again) return Poll::Pending;
  if (ec || !source) return Poll::Failed;
  if (meta.length == 0) return Poll::Empty;
  from = Received{Received::Kind::Custom, std::nullopt, std::move(source), std::move(local)};
  return Poll::Ready;
}

Transport::Poll Transport::poll_once(std::span<std::uint8_t> buffer, quic::RecvMeta& meta, Received& from) {
  const std::uint64_t c = poll_recv_counter_++;
  std::size_t polled = 0, failed = 0;
  bool empty_ready = false;
  auto one = [&](Poll p) {
    ++polled;
    if (p == Poll::Failed) ++failed;
    if (p == Poll::Empty) empty_ready = true;
    return p == Poll::Ready;
  };
  auto ip_all = [&]() {
    for (auto* list : {&ip_.v4, &ip_.v6})
      for (const auto& t : *list)
        if (one(poll_ip(*t, buffer, meta, from))) return true;
    return false;
  };
  bool ready = false;
  if (c % 2 == 1) {
    ready = ip_all();
    if (!ready && relay_) ready = one(poll_relay(buffer, meta, from));
    for (std::size_t i = 0; !ready && i < custom_.size(); ++i) ready = one(poll_custom(*custom_[i], buffer, meta, from));
  } else {
    for (std::size_t i = custom_.size(); !ready && i > 0; --i) ready = one(poll_custom(*custom_[i - 1], buffer, meta, from));
    if (!ready && relay_) ready = one(poll_relay(buffer, meta, from));
    if (!ready) ready = ip_all();
  }
  if (ready) {
    total_failures_ = 0;
    failure_reported_ = false;
    return Poll::Ready;
  }
  if (polled == failed) {
    ++total_failures_;
    return Poll::Failed;
  }
  total_failures_ = 0;
  failure_reported_ = false;
  return empty_ready ? Poll::Empty : Poll::Pending;
}

runtime::Awaitable<void> Transport::wait_for_any() {
  // One UDP socket and nothing else: wait on it alone. A close or rebind closes that socket,
  // which ends the wait as a poke would.
  if (!relay_ && custom_.empty() && ip_.v4.size() + ip_.v6.size() == 1) {
    const auto& t = ip_.v4.empty() ? ip_.v6.front() : ip_.v4.front();
    if (!t->is_closed() && t->socket()->is_open()) {
      const auto socket = t->socket();
      co_await socket->readable();
      co_return;
    }
  }
  if (custom_.empty()) {
    co_await wait_with_watches();
  } else {
    co_await wait_with_select();
  }
}

namespace {

using detail::ReceiveWake;

runtime::Awaitable<void> watch_socket(std::shared_ptr<ReceiveWake> wake, std::shared_ptr<quic::UdpSocket> socket) {
  co_await socket->readable();  // also ends (without throwing) once the socket is closed
  std::erase(wake->watched, static_cast<const void*>(socket.get()));
  wake->wake_inline();
}

runtime::Awaitable<void> watch_relay(std::shared_ptr<ReceiveWake> wake,
                                     std::shared_ptr<runtime::Receiver<RelayRecvDatagram>> queue) {
  auto item = co_await queue->recv();  // none once the queue is closed
  wake->relay_watched = false;
  wake->relay_received = std::move(item);
  wake->wake_inline();
}

}  // namespace

runtime::Awaitable<void> Transport::wait_with_watches() {
  // Every source wakes the same notification. A watch stays in place across waits until its
  // socket is readable (or closed), or until it took an item from the relay queue (or found it
  // closed); then the next wait puts a new one in place. Everything runs on this executor, but
  // the receive yields between the poll that found nothing and this wait: a socket's watch that
  // ended meanwhile is put in place again and sees its socket readable, while an item the relay
  // watch took meanwhile (its wake-up already spent) is polled at once instead of waiting for
  // another source to wake the receive.
  if (wake_->relay_received) co_return;
  const auto seen = wake_->epoch;
  const auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& t : ip_.all()) {
    if (t->is_closed() || !t->socket()->is_open()) continue;
    const void* key = t->socket().get();
    if (std::find(wake_->watched.begin(), wake_->watched.end(), key) != wake_->watched.end()) continue;
    wake_->watched.push_back(key);
    boost::asio::co_spawn(ex, watch_socket(wake_, t->socket()), boost::asio::detached);
  }
  if (relay_queue_ && !relay_->pending_item && !wake_->relay_received && !wake_->relay_watched &&
      !relay_queue_->is_closed()) {
    wake_->relay_watched = true;
    boost::asio::co_spawn(ex, watch_relay(wake_, relay_queue_), boost::asio::detached);
  }
  const auto wake = wake_;
  co_await wake->notify.wait_until([&wake, seen] { return wake->epoch != seen; });
}

runtime::Awaitable<void> Transport::wait_with_select() {
  std::vector<runtime::Awaitable<void>> branches;
  const auto seen = wake_->epoch;
  branches.push_back([](std::shared_ptr<detail::ReceiveWake> wake, std::uint64_t at) -> runtime::Awaitable<void> {
    co_await wake->notify.wait_until([&wake, at] { return wake->epoch != at; });
  }(wake_, seen));
  for (const auto& t : ip_.all()) {
    if (t->is_closed() || !t->socket()->is_open()) continue;
    branches.push_back([](std::shared_ptr<quic::UdpSocket> s) -> runtime::Awaitable<void> {
      co_await s->readable();
    }(t->socket()));
  }
  if (relay_queue_ && !relay_->pending_item && !wake_->relay_received && !wake_->relay_watched &&
      !relay_queue_->is_closed()) {
    branches.push_back([](RelayTransport* relay, std::shared_ptr<runtime::Receiver<RelayRecvDatagram>> queue)
                           -> runtime::Awaitable<void> {
      auto item = co_await queue->recv();
      if (item) relay->pending_item = std::move(item);
    }(&*relay_, relay_queue_));
  }
  for (const auto& c : custom_) {
    branches.push_back([](std::shared_ptr<CustomTransport> t) -> runtime::Awaitable<void> {
      co_await t->readable();
    }(c));
  }
  co_await runtime::select_any(std::move(branches));
}

boost::asio::awaitable<std::error_code> Transport::receive(std::span<std::uint8_t> buffer, quic::RecvMeta& meta) {
  for (;;) {
    if (shared_->closed.load()) co_return std::make_error_code(std::errc::operation_canceled);
    Received from;
    auto p = poll_once(buffer, meta, from);
    if (p == Poll::Ready) {
      if (meta.stride == 0) meta.length = 0;
      if (from.kind == Received::Kind::Relay) {
        meta.source = shared_->mapped_addrs.relay_mapped_addr(from.relay->url, from.relay->endpoint).socket_addr();
      } else if (from.kind == Received::Kind::Custom) {
        meta.source = shared_->mapped_addrs.custom_mapped_addr(*from.custom).socket_addr();
        if (from.custom_local) {
          const auto local = shared_->mapped_addrs.custom_mapped_addr(*from.custom_local);
          meta.destination = ip::address(ip::address_v6(local.bytes()));
        }
      }
      co_return std::error_code{};
    }
    if (p == Poll::Empty) continue;
    if (p == Poll::Failed && total_failures_ > 7 && !failure_reported_) {
      failure_reported_ = true;
      co_return make_error_code(TransportErrc::AllTransportsFailed);
    }
    if (p == Poll::Failed) {
      // Nothing can receive: wait for a rebind, a new transport or the close.
      const auto wake = wake_;
      const auto seen = wake->epoch;
      co_await wake->notify.wait_until([&wake, seen] { return wake->epoch != seen; });
      continue;
    }
    // Nothing more to receive: what the datagrams just received woke (stream readers, the
    // flush that answers them) runs before the wait for more is set up (a watch that re-arms
    // the socket's readiness and a poll of the reactor), so that it does not delay the answer.
    // A datagram arriving meanwhile is seen by that wait.
    auto yield = boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_await std::move(yield);
    co_await wait_for_any();
  }
}

quic::SendStatus Transport::try_send(const quic::Transmit& transmit) {
  if (shared_->closed.load()) return quic::SendStatus::Failed;
  const auto kind = classify(transmit.destination);
  if (const auto* plain = std::get_if<quic::Address>(&kind)) {
    auto r = sender_.send_ip_for_quic(*plain, transmit);
    if (r.kind == SendOutcome::Kind::IpBlocked) {
      blocked_ = std::move(r.blocked);
      return quic::SendStatus::WouldBlock;
    }
    return quic::SendStatus::Sent;
  }
  if (const auto* relay = std::get_if<RelayMappedAddr>(&kind)) {
    if (auto key = shared_->mapped_addrs.relay_addr_of(*relay)) {
      (void)sender_.try_send(NetworkPath(RelayPath{key->url, key->endpoint}), transmit);
    }
    return quic::SendStatus::Sent;
  }
  if (const auto* custom = std::get_if<CustomMappedAddr>(&kind)) {
    if (auto remote = shared_->mapped_addrs.custom_addr_of(*custom)) {
      std::optional<CustomAddr> local;
      if (transmit.source && transmit.source->is_v6()) {
        const auto source = classify(quic::Address(*transmit.source, kMappedPort));
        if (const auto* src = std::get_if<CustomMappedAddr>(&source)) local = shared_->mapped_addrs.custom_addr_of(*src);
      }
      (void)sender_.try_send(NetworkPath(CustomPath{std::move(*remote), std::move(local)}), transmit);
    }
    return quic::SendStatus::Sent;
  }
  const auto& endpoint = std::get<EndpointIdMappedAddr>(kind);
  auto id = shared_->mapped_addrs.endpoint_id_of(endpoint);
  if (!id || !shared_->remotes) return quic::SendStatus::Sent;
  SendDatagram message{sender_, std::vector<std::uint8_t>(transmit.contents.begin(), transmit.contents.end()),
                       transmit.ecn, transmit.segment_size};
  (void)shared_->remotes->try_send_datagram(*id, std::move(message));
  return quic::SendStatus::Sent;
}

boost::asio::awaitable<void> Transport::writable() {
  auto blocked = std::move(blocked_);
  blocked_.reset();
  if (blocked && blocked->is_open()) co_await blocked->writable();
}

std::vector<TransportAddr> Transport::local_transport_addrs() const {
  std::vector<TransportAddr> out;
  for (const auto& t : ip_.all()) out.emplace_back(to_socket_addr(t->local_addr()));
  for (const auto& c : custom_) {
    if (auto a = c->local_addr()) out.emplace_back(std::move(*a));
  }
  if (relay_) {
    if (auto url = relay_->local_relay()) out.emplace_back(std::move(*url), relay_->my_endpoint_id);
  }
  return out;
}

diagnostics::Result<quic::Address> Transport::local_addr() const {
  std::optional<quic::Address> first_v4;
  bool have_placeholder = false;
  for (const auto& t : ip_.all()) {
    const auto a = t->local_addr();
    if (a.address().is_v6()) return a;
    if (!first_v4) first_v4 = a;
  }
  for (const auto& c : custom_) {
    if (c->local_addr()) have_placeholder = true;
  }
  if (relay_ && relay_->local_relay()) have_placeholder = true;
  if (have_placeholder) return placeholder_local_addr();
  if (first_v4) return quic::to_ipv6(*first_v4);
  if (relay_ || !custom_.empty()) return placeholder_local_addr();
  return diagnostics::Error::from_error_code(make_error_code(TransportErrc::NoValidAddress));
}

std::optional<quic::Address> Transport::local_address() const {
  auto a = local_addr();
  if (!a) return std::nullopt;
  return *a;
}

std::size_t Transport::max_transmit_segments() const {
  return sender_.max_transmit_segments();
}

std::size_t Transport::max_receive_segments() const {
  std::size_t most = 0;
  for (const auto& t : ip_.all()) most = std::max(most, t->socket()->max_receive_segments());
  return std::max<std::size_t>(most, 1);
}

bool Transport::may_fragment() const {
  return std::ranges::any_of(ip_.all(), [](const auto& t) { return t->socket()->may_fragment(); });
}

std::vector<diagnostics::Error> Transport::rebind_all() {
  std::vector<diagnostics::Error> errors;
  for (const auto& t : ip_.all()) {
    if (auto r = t->rebind(); !r) errors.push_back(std::move(r).error());
  }
  // The new sockets may have new segment counts; the QUIC sender keeps the count it was made
  // with, the way QUIC fixed it.
  poke();
  return errors;
}

}  // namespace pellok
