// The stream pump: copies bytes both ways between a session's peer stream
// and a local stream socket (a TCP connection to a local service on a host,
// the engine's end of a socket pair on a guest), until both directions end.
//
// Threading: everything here runs on one executor (the engine runtime's);
// the two directions are interleaved in one task, never run in parallel.
// Failures end a direction silently; nothing is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "runtime/clock.hpp"

namespace ambrel_core::forward {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

/// Each direction's copy buffer. Every read and write costs system calls and
/// a wake-up of the other end whatever it carries, so a direction moves as
/// much at once as a loopback TCP segment holds (at 8 KiB a bulk transfer
/// made over a hundred local reads or writes per MiB at each end).
inline constexpr std::size_t kBufferSize = 64 * 1024;
/// How many bytes a direction copies without waiting before it lets the rest
/// of the runtime (the stream's send pass, the connection's receive) run. The
/// send pass then finds up to 128 KiB waiting (about 90 packets of 1,452
/// bytes, 15 of 8,931) rather than half that; it stays under the 512 KiB a
/// stream holds unsent, so the outbound copy does not wait on its own batch.
inline constexpr std::size_t kBatch = 128 * 1024;
/// How long the outbound direction waits for the peer to take the finished
/// stream before it gives up.
inline constexpr runtime::Duration kFinishWait = std::chrono::seconds(10);

/// One bidirectional peer stream whose sending and receiving halves are used
/// by two coroutines at once (one each).
class PeerStream {
 public:
  virtual ~PeerStream() = default;
  /// Writes every byte; false when the stream or its connection failed, or
  /// when the stream took no byte of a non-empty write.
  virtual Awaitable<bool> send(std::span<const std::uint8_t> bytes) = 0;
  /// Ends the sending side; false when it was already closed.
  virtual bool finish() = 0;
  /// Completes once the peer stopped the sending side or acknowledged all of
  /// it, or the connection failed.
  virtual Awaitable<void> settled() = 0;
  /// Reads at least one byte; 0 at the end of the stream or on any failure.
  virtual Awaitable<std::size_t> receive(std::span<std::uint8_t> buffer) = 0;
  /// True when the next receive returns bytes at once; false when it may
  /// wait, or when the stream cannot tell.
  virtual bool more_received() const { return false; }
};

/// A local stream socket of any family (TCP, Unix). Asio sends on it with
/// MSG_NOSIGNAL, so a closed peer is an error, never SIGPIPE.
using LocalStream = boost::asio::generic::stream_protocol::socket;

/// Runs both directions until both have ended, then drops the stream and
/// closes the socket. Outbound: local reads go to the stream; at the local
/// end of input (or a failure) the stream is finished and the peer given up
/// to kFinishWait to take it. Inbound: stream reads go to the socket; at the
/// stream's end (or a failure) the socket's writing direction is shut down.
/// Both run on the socket's executor; waits read `clock`.
Awaitable<void> pump(std::unique_ptr<PeerStream> stream, LocalStream socket,
                     runtime::Clock& clock = runtime::current_clock());

}  // namespace ambrel_core::forward
