#pragma once
// The relaying itself: the relay's authenticated connections, one for each key, and the frames
// between them. Datagram frames (4, 5) go to the connection that holds the destination key as
// frames 6 and 7 with the sender's authenticated key, ECN byte and segment size untouched; an
// unknown destination is answered with EndpointGone, and so is every connection that sent to a key
// when that key's connection ends. A newer connection for a key replaces the older one. Ping is
// answered with Pong; a client that breaks the WebSocket rules, sends a message longer than any
// frame a client sends or a frame a client must not send is disconnected (the last with a close,
// 1002).
//
// Each connection has one writer, the only coroutine that writes to its socket: frames for it
// wait in its queue, and its reader hands the writer what it answers itself (the latest Pong, the
// WebSocket's latest pong, a close, EndpointGone for a key nobody holds) instead of writing. What
// waits for a connection is bounded in frames and in bytes (for it, for its client address and in
// all, queued_bytes.hpp): frames from others (and news that a key left) that find no room are
// dropped and counted, as datagrams may be. Answers to the connection's own frames wait apart,
// and are kept: only while 64 of them wait is the connection not read, so that others, who can
// fill its queue, cannot keep it from being read. A write gathers at most 128 KiB; a connection
// that takes none of a write for the write limit is ended (stalled_write.hpp), and one that
// reads, however slowly, stays, what it cannot take in time dropped.
// A connection that has written nothing for a second gives back the buffers its writes grew (the
// WebSocket's give_back_when_idle), so that one left idle after a burst costs what a fresh one does.
//
// One thread: the io_context the connections run on. run() coroutines must end (or the
// io_context go) before the hub does. The write limit runs on the runtime kit's current clock.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pellok_relay/websocket.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "servers/queued_bytes.hpp"

namespace servers {

class RelayHub {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // Why a relay connection ended.
  enum class End {
    Closed,         // the client closed it (a WebSocket close), or ended its stream cleanly
    Broken,         // the stream underneath ended without a close, or failed (a reset, say)
    ProtocolError,  // it broke the WebSocket rules or sent a message longer than any frame
    BadFrame,       // it sent a frame a client must not send, or a malformed one
    Replaced,       // a newer connection for its key took its place
    Dropped,        // the relay ended it (drop_all)
    Stalled,        // it took nothing of a write for the write limit: it stopped reading
  };
  // Says why, as a log line does.
  [[nodiscard]] static std::string_view describe(End end);

  // How a connection ended, and what it carried.
  struct Ending {
    End end = End::Closed;
    std::uint64_t bytes_in = 0;   // payload bytes of the messages it sent
    std::uint64_t bytes_out = 0;  // payload bytes of the messages sent to it
  };

  struct Figures {
    std::size_t connections = 0;
    std::uint64_t forwarded_bytes = 0;  // bytes of the datagram frames handed to a destination
    std::uint64_t forwarded_frames = 0;
    std::uint64_t dropped = 0;     // frames a full queue (or budget of bytes) refused
    std::size_t queued_bytes = 0;  // bytes of frames waiting to be written, now
  };

  // What waits for connections (their defaults are the relay's, RelaySettings).
  struct Bounds {
    std::size_t frames = 1;           // frames queued for a connection (at least 1)
    QueuedBytes::Limits bytes;        // their bytes
    runtime::Duration write_limit{};  // a client that takes nothing of a write for so long is ended
  };

  // `gave_back`, when given, is called each time a connection has given back its buffers (for the
  // relay to return the freed heap to the system, heap_trim.hpp).
  RelayHub(boost::asio::any_io_executor executor, Bounds bounds, std::function<void()> gave_back = {});
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  // Sends the client its confirmation; false when the connection failed.
  using Confirm = std::function<runtime::Awaitable<bool>(pellok_relay::ws::WebSocket& socket)>;

  // Relays for `key` over `socket` (authenticated, from client address `from`) until the
  // connection ends, and says how it ended. The connection is taken in (an older one for the key
  // replaced) before `confirm` runs: a client that has its confirmation can be sent to at once,
  // and what others send it meanwhile follows the confirmation.
  runtime::Awaitable<Ending> run(std::unique_ptr<pellok_relay::ws::WebSocket> socket, Key key,
                                 boost::asio::ip::address from, Confirm confirm);

  // Ends every connection: at once (a reset underneath), or `clean`ly with a WebSocket close
  // (1001, going away) after what its writer has gathered.
  void drop_all(bool clean);
  // Queues `frame` (its type byte first) for every connection.
  void send_to_all(std::span<const std::uint8_t> frame);

  [[nodiscard]] Figures figures() const noexcept;

 private:
  struct Client;
  runtime::Awaitable<End> read_loop(std::shared_ptr<Client> client);
  runtime::Awaitable<void> write_loop(std::shared_ptr<Client> client,
                                      runtime::Receiver<std::vector<std::uint8_t>> rx);
  // Writes what the writer gathered: at once when the socket takes it, else for as long as the
  // client takes some of it within each write limit. False when the connection is to end.
  runtime::Awaitable<bool> write_gathered(Client& client);
  // Gives the socket's buffers back once it has written nothing for a while (and says so with
  // `gave_back_`).
  runtime::Awaitable<void> give_back_when_idle(std::shared_ptr<Client> client);
  // Tells everyone who sent to `client` that it left.
  void retire(const std::shared_ptr<Client>& client);
  // Queues a frame from another client (or news for it); dropped when there is no room.
  void forward(Client& client, std::vector<std::uint8_t> frame);
  // Queues the answer to the client's own frame, past its bound of bytes.
  void answer(Client& client, std::vector<std::uint8_t> frame);

  boost::asio::any_io_executor executor_;
  Bounds bounds_;
  std::function<void()> gave_back_;
  QueuedBytes queued_;
  std::map<Key, std::shared_ptr<Client>> clients_;
  Figures figures_;
};

}  // namespace servers
