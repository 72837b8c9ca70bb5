#pragma once
// A byte stream that relay connections and HTTP exchanges run over: TCP, TLS over another
// stream, or a proxy tunnel whose first bytes were already read. One reading and one writing
// coroutine may use a stream at the same time, both on the executor the stream was made on.
// Cancellation (the runtime kit's) ends a wait with the cancellation error: a cancelled read
// takes nothing; a cancelled write may have written part of its bytes and leaves the stream
// unusable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/tcp.hpp>

#include "diagnostics/result.hpp"
#include "runtime/task.hpp"

namespace pellok_http {

using runtime::Awaitable;
using Endpoint = boost::asio::ip::tcp::endpoint;
using ConstBuffers = std::span<const std::span<const std::uint8_t>>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buffer` (not empty); 0 at the end of the stream.
  virtual Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte of `buffers` in order, as few writes as the stream allows.
  virtual Awaitable<diagnostics::Result<void>> write_all(ConstBuffers buffers) = 0;
  // Writes, without waiting, as much of `bytes` as the stream takes now and returns how many
  // bytes it took: 0 when it cannot write at once (the stream is full, or busy with a write of
  // its own), and always 0 for streams that cannot write without waiting. What it took goes out
  // before anything written later; while write_pending() says some of it still waits (TLS
  // records the connection did not take at once), the next write_all sends it, an empty one
  // included. Called by the writing coroutine only, never while its write_all runs.
  virtual diagnostics::Result<std::size_t> try_write(std::span<const std::uint8_t> bytes);
  // Whether bytes that try_write took still wait to be sent.
  [[nodiscard]] virtual bool write_pending() const { return false; }
  // How many of the bytes written so far the other end has taken (over TCP: acknowledged, so no
  // longer held by this end's socket); none when the stream cannot tell. It grows while the peer
  // reads, also during a write that waits for room, which the write's own progress does not
  // show: the system wakes a waiting writer only once a good part of its buffer is free again,
  // a minute later for a peer that reads a few KiB a second.
  [[nodiscard]] virtual std::optional<std::uint64_t> delivered() const { return std::nullopt; }
  // Frees the buffers it keeps from write to write (grown by the largest write so far), when no
  // write runs and nothing waits to be sent, and returns their bytes: for a connection gone idle,
  // whose next write allocates what it needs again. 0 for streams that keep none.
  virtual std::size_t give_back_buffers() { return 0; }
  // Ends the sending direction after what was written (TLS sends its close notification, TCP
  // its FIN); reading goes on.
  virtual Awaitable<diagnostics::Result<void>> shutdown() = 0;
  // Closes at once; waiting operations end with an error.
  virtual void close() = 0;
  // The local address of the TCP connection underneath, when the system knows it.
  [[nodiscard]] virtual std::optional<Endpoint> local_endpoint() const = 0;

  // Writes one buffer.
  Awaitable<diagnostics::Result<void>> write_one(std::span<const std::uint8_t> bytes);
};

}  // namespace pellok_http
