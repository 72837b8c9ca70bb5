/*
 * Carries local datagrams over a session's connection and back. Outbound, one pump_datagrams task
 * per flow receives from its socket, and split_datagram turns each payload into at most two
 * connection datagrams. Inbound, receive_datagrams passes each datagram through read_intake and,
 * for halves, through reassemble before writing to the flow's socket. run_session races this relay
 * against the stream pump. Each sequence counter belongs to one sender and the half queues to the
 * receive loop, so the tasks share just the connection and the flow list.
 */
#include "media.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/join_set.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace ambrel_core::media {
namespace {

// Receive errors arrive as a value beside the byte count, not as an exception, so pump_datagrams
// can retry after one.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::uint8_t kFlowMask = 0x03;
constexpr std::size_t kHalfHeader = 3;

Bytes half_datagram(std::uint8_t marker, std::uint8_t flow, std::uint16_t sequence,
                    std::span<const std::uint8_t> part) {
  Bytes out;
  out.reserve(kHalfHeader + part.size());
  out.push_back(static_cast<std::uint8_t>(marker | flow));
  out.push_back(static_cast<std::uint8_t>(sequence >> 8));
  out.push_back(static_cast<std::uint8_t>(sequence & 0xff));
  out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One attempt: a socket that cannot take the datagram at once loses it.
void send_now(FlowSocket& socket, std::span<const std::uint8_t> datagram) {
  // With this overload a full or closed socket sets the code instead of throwing, which would end
  // the receive loop for all flows.
  boost::system::error_code ignored;
  socket.send(boost::asio::buffer(datagram.data(), datagram.size()), 0, ignored);
}

}  // namespace

std::vector<Bytes> split_datagram(std::uint8_t flow, std::uint16_t sequence, std::span<const std::uint8_t> local,
                                  std::size_t max_size) {
  const std::size_t n = local.size();
  std::vector<Bytes> out;
  // Strictly less, as the flow byte needs room: with max_size 1200, 1199 bytes go out whole and
  // 1200 are halved.
  if (n < max_size) {
    Bytes whole;
    whole.reserve(n + 1);
    whole.push_back(flow);
    whole.insert(whole.end(), local.begin(), local.end());
    out.push_back(std::move(whole));
    return out;
  }
  // For n = 1201 the second half gets 600 bytes and the first 601. The first is never the smaller,
  // so testing it covers both: here max_size must be at least 604.
  const std::size_t second = n / 2;
  const std::size_t first = n - second;
  if (max_size < first + kHalfHeader) return out;
  out.push_back(half_datagram(kFirstHalf, flow, sequence, local.first(first)));
  out.push_back(half_datagram(kSecondHalf, flow, sequence, local.subspan(first)));
  return out;
}

// The payload spans point into datagram, so an intake must be used up before that buffer goes
// away.
Intake read_intake(std::span<const std::uint8_t> datagram, std::size_t flow_count) {
  if (datagram.empty()) return std::monostate{};
  const std::uint8_t marker = datagram[0];
  const std::uint8_t flow = marker & kFlowMask;
  if (flow >= flow_count) return std::monostate{};
  if (marker < 4) return WholeDatagram{flow, datagram.subspan(1)};
  // 0x82 gives kind 0x80 and flow 2; 0xc1 gives kind 0xc0, which is neither half, and is dropped.
  const std::uint8_t kind = marker & ~kFlowMask;
  if ((kind != kFirstHalf && kind != kSecondHalf) || datagram.size() < kHalfHeader) return std::monostate{};
  const auto sequence = static_cast<std::uint16_t>((datagram[1] << 8) | datagram[2]);
  return HalfDatagram{flow, sequence, kind == kSecondHalf ? Half::Second : Half::First,
                      datagram.subspan(kHalfHeader)};
}

std::optional<Bytes> reassemble(ReassemblyQueue& queue, std::uint16_t sequence, Half half,
                                std::span<const std::uint8_t> payload) {
  const auto partner = std::find_if(queue.begin(), queue.end(), [&](const PendingHalf& p) {
    // A repeat of the same half does not match itself; it is queued as another entry.
    return p.sequence == sequence && p.half != half;
  });
  if (partner != queue.end()) {
    Bytes joined;
    joined.reserve(partner->payload.size() + payload.size());
    if (half == Half::Second) {
      joined = std::move(partner->payload);
      joined.insert(joined.end(), payload.begin(), payload.end());
    } else {
      joined.assign(payload.begin(), payload.end());
      joined.insert(joined.end(), partner->payload.begin(), partner->payload.end());
    }
    queue.erase(partner);
    return joined;
  }
  if (queue.size() >= kPendingHalves) queue.pop_front();
  queue.push_back(PendingHalf{sequence, half, Bytes(payload.begin(), payload.end())});
  return std::nullopt;
}

Awaitable<void> pump_datagrams(std::shared_ptr<DatagramLink> connection, FlowList flows, std::uint8_t flow,
                               runtime::Clock& clock) {
  auto buffer = std::make_unique<std::array<std::uint8_t, kFlowBufferSize>>();
  // The flows pointer in this frame keeps the list alive, so the reference holds across
  // suspensions.
  FlowSocket& socket = (*flows)[flow];
  std::uint16_t sequence = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(boost::asio::buffer(*buffer), kTuple);
    if (ec) {
      // A cancelled receive also reports an error, so this tells a stop from a passing failure;
      // without it the loop would go on retrying.
      const bool stopping = co_await runtime::cancellation_requested();
      if (stopping) co_return;
      co_await runtime::sleep(kRetryDelay, clock);
      continue;
    }
    const auto max_size = connection->max_datagram_size();
    if (!max_size) co_return;
    for (const auto& datagram : split_datagram(flow, sequence, {buffer->data(), n}, *max_size))
      connection->send_datagram(datagram);
    ++sequence;
  }
}

Awaitable<void> receive_datagrams(std::shared_ptr<DatagramLink> connection, FlowList flows) {
  // One queue per flow, because each sender counts from 0 and the sequences of different flows
  // coincide.
  std::vector<ReassemblyQueue> queues(flows->size());
  for (;;) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) co_return;
    const Intake intake = read_intake(*datagram, flows->size());
    if (const auto* whole = std::get_if<WholeDatagram>(&intake)) {
      send_now((*flows)[whole->flow], whole->payload);
    } else if (const auto* half = std::get_if<HalfDatagram>(&intake)) {
      auto joined = reassemble(queues[half->flow], half->sequence, half->half, half->payload);
      if (joined) send_now((*flows)[half->flow], *joined);
    }
  }
}

namespace {

Awaitable<void> relay(std::shared_ptr<DatagramLink> connection, std::vector<FlowSocket> sockets,
                      runtime::Clock& clock) {
  auto flows = std::make_shared<std::vector<FlowSocket>>(std::move(sockets));
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::JoinSet<void> senders;  // dropping it stops every sender
  for (std::size_t i = 0; i < flows->size(); ++i)
    senders.spawn(executor, pump_datagrams(connection, flows, static_cast<std::uint8_t>(i), clock));
  // Only the receive loop is awaited: a sender that ends early leaves the relay running.
  co_await receive_datagrams(connection, flows);
}

}  // namespace

Awaitable<void> run_session(std::shared_ptr<DatagramLink> connection, std::unique_ptr<forward::PeerStream> stream,
                            forward::LocalStream engine_stream, std::vector<FlowSocket> flows,
                            runtime::Clock& clock) {
  co_await runtime::select_random(forward::pump(std::move(stream), std::move(engine_stream), clock),
                                  relay(connection, std::move(flows), clock));
}

}  // namespace ambrel_core::media
