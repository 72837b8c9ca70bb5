#pragma once
// What a connection needs of the endpoint it belongs to, and all that it sees of it: the clock
// and executor, the send path the endpoint's connections share (with its buffer), the tables
// that route packets to a connection by connection ID and by stateless-reset token, the
// endpoint's tokens, and the settings and identity a connection is made with. The endpoint
// implements it; neither side includes the other's header. Single executor, as both are.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "callback_timer.hpp"
#include "crypto/bytes.hpp"
#include "quic/config.hpp"
#include "quic/socket.hpp"
#include "runtime/clock.hpp"
#include "tls/credentials.hpp"

namespace quic::detail {

using crypto::Bytes;

class ConnectionCore;

// The length of the connection IDs this endpoint issues.
inline constexpr std::size_t kCidLength = 8;
// The UDP payload every path is taken to carry (Ethernet under IPv6): the least a connection
// announces it receives, and what the send buffer is counted in; and the most packets of one
// transmit.
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kMaxBatch = 64;
// The largest UDP payload a connection writes, where the route carries it (loopback).
inline constexpr std::size_t kLargestUdpPayload = 65'507;
static_assert(kMaxBatch * kMaxUdpPayload >= kLargestUdpPayload, "the send buffer holds the largest packet");
// The most bytes of one transmit: a segmented send is one UDP datagram to the kernel, and
// must fit its 16-bit length with the headers.
inline constexpr std::size_t kMaxTransmitBytes = 65'000;

// A connection ID (or a reset token) as a key of the endpoint's tables.
inline std::string cid_key(std::span<const std::uint8_t> cid) {
  return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
}

class ConnectionHost {
 public:
  ConnectionHost(boost::asio::any_io_executor ex, runtime::Clock& c) : executor(std::move(ex)), clock(&c) {}
  virtual ~ConnectionHost() = default;
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;

  // --- time: every timer of the endpoint and its connections reads `clock` ---
  const boost::asio::any_io_executor executor;
  runtime::Clock* const clock;
  std::uint64_t now() const { return to_ns(clock->now()); }

  // --- the shared send path ---
  // Sends `data` (packets of `segment` bytes, the last one maybe shorter) to `to`, or queues it
  // when the socket would block.
  virtual void transmit(const Address& to, std::optional<Ecn> ecn, std::span<const std::uint8_t> data,
                        std::size_t segment) = 0;
  // Transmits are queued: a connection sends nothing more until the endpoint flushes it again.
  virtual bool send_blocked() const = 0;
  virtual void wait_for_send(const std::shared_ptr<ConnectionCore>& c) = 0;
  // Flushes `c` once the datagrams of the current receive are read (one answer for all).
  virtual void mark_dirty(const std::shared_ptr<ConnectionCore>& c) = 0;
  // Where a send pass writes its packets (kMaxBatch of kMaxUdpPayload bytes), and the most
  // packets one transmit may carry on this socket.
  virtual std::span<std::uint8_t> send_buffer() = 0;
  virtual std::size_t max_segments() const = 0;

  // --- routing: packets for these IDs and reset tokens go to `c` ---
  virtual void register_cid(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionCore>& c) = 0;
  virtual void unregister_cid(std::span<const std::uint8_t> cid) = 0;
  virtual void register_reset_token(std::span<const std::uint8_t> token,
                                    const std::shared_ptr<ConnectionCore>& c) = 0;
  virtual void unregister_reset_token(std::span<const std::uint8_t> token) = 0;
  // The connection is gone: whatever still routes to it goes, and the endpoint lets it go.
  virtual void remove(ConnectionCore* c) = 0;

  // --- tokens ---
  // The stateless-reset token of one of this endpoint's connection IDs (16 bytes at `out`).
  virtual void stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* out) = 0;
  // An address token for the client at `client`, to hand out once its handshake completes.
  virtual Bytes make_new_token(const Address& client, std::uint64_t now) = 0;
  // A server's address token, presented when this endpoint next dials that server.
  virtual void remember_token(const Address& server, Bytes token) = 0;

  // --- server handshakes in progress (the admission of new attempts counts them) ---
  virtual void handshake_started() = 0;
  virtual void handshake_ended() = 0;

  // --- what a connection is made with ---
  virtual const EndpointConfig& endpoint_config() const = 0;
  virtual const tls::Credentials& identity() const = 0;
  virtual const Address& local_address() const = 0;
  // The socket may fragment datagrams, so the path's MTU cannot be probed.
  virtual bool may_fragment() const = 0;
  // The largest UDP payload the route to `to` carries, as the socket knows it; nullopt: unknown.
  virtual std::optional<std::size_t> max_payload_to(const Address& to) const = 0;
};

}  // namespace quic::detail
