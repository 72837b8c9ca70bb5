#pragma once
// The two halves of a bidirectional stream of a connection. Handles belong to the endpoint's
// executor; each half is used by one coroutine at a time. A stream handle keeps its connection
// open, as a Connection handle does.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "diagnostics/result.hpp"
#include "quic/error.hpp"

namespace quic {

namespace detail {
class ConnectionCore;
struct StreamCore;
struct Anchor;
}  // namespace detail

class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  // Finishes the stream when it was neither finished nor reset.
  ~SendStream();

  std::int64_t id() const;
  // Waits until every byte is buffered for sending. The stream buffers at most 512 KiB that
  // the transport has not sent yet (so at most that much beyond what the peer's flow control
  // lets it send), the connection at most its send window of unacknowledged bytes; beyond that
  // the write waits for the transport to send and for the peer to read. Fails with the
  // connection's close error, StreamStopped (the peer's code) or StreamClosed.
  boost::asio::awaitable<diagnostics::Result<void>> write_all(std::span<const std::uint8_t> data);
  // No more data: the peer reads the end of the stream after what was written.
  diagnostics::Result<void> finish();
  // Abandons the stream; the peer's reads fail with StreamReset and this code.
  diagnostics::Result<void> reset(std::uint64_t code);
  // Waits until the peer stopped the stream (its code) or acknowledged all data after
  // finish() (nullopt).
  boost::asio::awaitable<diagnostics::Result<std::optional<std::uint64_t>>> stopped();

 private:
  friend class detail::ConnectionCore;
  friend class Connection;
  SendStream(std::shared_ptr<detail::StreamCore> s, std::shared_ptr<detail::Anchor> a);
  std::shared_ptr<detail::StreamCore> s_;
  std::shared_ptr<detail::Anchor> anchor_;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  // Stops the stream (code 0) when its end was not read.
  ~RecvStream();

  std::int64_t id() const;
  // Reads what is there (at least one byte, waiting for it); nullopt at the end of the stream.
  // While it waits, arriving bytes go straight into `buffer`, which must stay valid until the
  // read returns or its coroutine is destroyed; a read cancelled after bytes reached its buffer
  // leaves them to the next read.
  boost::asio::awaitable<diagnostics::Result<std::optional<std::size_t>>> read_some(
      std::span<std::uint8_t> buffer);
  // Fills the whole buffer; FinishedEarly when the stream ends before.
  boost::asio::awaitable<diagnostics::Result<void>> read_exact(std::span<std::uint8_t> buffer);
  // True when bytes arrived that no read has taken yet: the next read returns at once.
  bool has_buffered() const;
  // Asks the peer to stop sending (STOP_SENDING with this code); what arrives is discarded.
  diagnostics::Result<void> stop(std::uint64_t code);

 private:
  friend class detail::ConnectionCore;
  friend class Connection;
  RecvStream(std::shared_ptr<detail::StreamCore> s, std::shared_ptr<detail::Anchor> a);
  std::shared_ptr<detail::StreamCore> s_;
  std::shared_ptr<detail::Anchor> anchor_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace quic
