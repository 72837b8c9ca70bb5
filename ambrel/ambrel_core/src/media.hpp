// The media relay: datagrams between local flow sockets and the QUIC
// datagrams of a session's connection, with a small splitting scheme for
// local datagrams that do not fit in one connection datagram.
//
// A connection datagram is one of (integers big-endian):
//   whole        [flow]                   [the local datagram]
//   first half   [0x40 | flow] [sequence] [first ceil(n/2) bytes]
//   second half  [0x80 | flow] [sequence] [last floor(n/2) bytes]
// with the flow index (0 to 3) in the low two bits; both halves of one local
// datagram carry the same 16-bit sequence.
//
// Threading: all tasks run on one executor (the engine runtime's). The flow
// list is shared: each flow sender only receives on its own socket, the
// receive loop only sends, without waiting. Nothing is reported: a failure
// ends the relay, or drops one datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>

#include "forward.hpp"
#include "records.hpp"
#include "runtime/clock.hpp"

namespace ambrel_core::media {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

/// A flow sender's receive buffer: longer local datagrams are cut to this.
inline constexpr std::size_t kFlowBufferSize = 2048;
/// Unmatched halves kept per flow; the oldest goes first.
inline constexpr std::size_t kPendingHalves = 8;
/// A flow sender waits this long after a failed receive before trying again.
inline constexpr runtime::Duration kRetryDelay = std::chrono::milliseconds(10);
inline constexpr std::uint8_t kFirstHalf = 0x40;
inline constexpr std::uint8_t kSecondHalf = 0x80;

/// What the relay needs of a session's connection.
class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  /// The largest datagram that can be sent now; nothing when the peer takes none.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;
  /// Queues one datagram; a failure (or a drop on the way) is not reported.
  virtual void send_datagram(std::span<const std::uint8_t> datagram) = 0;
  /// The next datagram; nothing once the connection can deliver no more.
  virtual Awaitable<std::optional<Bytes>> read_datagram() = 0;
};

/// A local datagram socket of any family (UDP, Unix), non-blocking.
using FlowSocket = boost::asio::generic::datagram_protocol::socket;
/// The flow sockets in flow order; the position is the flow index.
using FlowList = std::shared_ptr<std::vector<FlowSocket>>;

/// The connection datagrams of one local datagram: one whole when it is
/// shorter than `max_size`, else two halves, or none when even a half does
/// not fit (the datagram is dropped).
std::vector<Bytes> split_datagram(std::uint8_t flow, std::uint16_t sequence, std::span<const std::uint8_t> local,
                                  std::size_t max_size);

enum class Half : std::uint8_t { First, Second };

struct WholeDatagram {
  std::uint8_t flow = 0;
  std::span<const std::uint8_t> payload;
};
struct HalfDatagram {
  std::uint8_t flow = 0;
  std::uint16_t sequence = 0;
  Half half = Half::First;
  std::span<const std::uint8_t> payload;
};
/// How the receive loop reads one connection datagram: a whole local
/// datagram, a half, or nothing (empty, an invalid first byte, a half shorter
/// than 3 bytes, or a flow not below `flow_count`: dropped).
using Intake = std::variant<std::monostate, WholeDatagram, HalfDatagram>;
Intake read_intake(std::span<const std::uint8_t> datagram, std::size_t flow_count);

struct PendingHalf {
  std::uint16_t sequence = 0;
  Half half = Half::First;
  Bytes payload;
};
/// One flow's unmatched halves, oldest first, at most kPendingHalves.
using ReassemblyQueue = std::deque<PendingHalf>;

/// Joins a half with its partner in `queue` (the first half's bytes first),
/// or keeps it there and yields nothing.
std::optional<Bytes> reassemble(ReassemblyQueue& queue, std::uint16_t sequence, Half half,
                                std::span<const std::uint8_t> payload);

/// The sender of flow `flow`: each local datagram goes out split as needed,
/// the sequence advancing per local datagram (also for dropped ones). Ends
/// when the connection takes no datagrams; a failed receive is retried after
/// kRetryDelay on `clock`.
Awaitable<void> pump_datagrams(std::shared_ptr<DatagramLink> connection, FlowList flows, std::uint8_t flow,
                               runtime::Clock& clock = runtime::current_clock());

/// The receive loop: each connection datagram (joined when halved) goes to
/// its flow's socket in one non-waiting attempt. Ends when the connection
/// delivers no more datagrams.
Awaitable<void> receive_datagrams(std::shared_ptr<DatagramLink> connection, FlowList flows);

/// A guest's media session: the stream pump over `stream` and `engine_stream`,
/// and the relay (one sender per flow and the receive loop) over `flows`,
/// until either ends; the other is then stopped and every engine end closed.
Awaitable<void> run_session(std::shared_ptr<DatagramLink> connection, std::unique_ptr<forward::PeerStream> stream,
                            forward::LocalStream engine_stream, std::vector<FlowSocket> flows,
                            runtime::Clock& clock = runtime::current_clock());

}  // namespace ambrel_core::media
