#pragma once
// The datagram socket the endpoint sends and receives through. Its owner supplies it: a
// plain UDP socket, or something that stands in front of several transports. Addresses are
// always IPv6; IPv4 peers appear as IPv4-mapped IPv6 addresses.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "quic/address.hpp"
#include "quic/ecn.hpp"

namespace quic {

// What one receive filled: `length` bytes holding datagrams of `stride` bytes each (the
// last may be shorter), all from `source`.
struct RecvMeta {
  Address source;
  std::size_t length = 0;
  std::size_t stride = 0;
  std::optional<Ecn> ecn;
  std::optional<boost::asio::ip::address> destination;
};

// One send: `contents` holds one datagram, or several of `segment_size` bytes each (the
// last may be shorter) when the socket offers segmentation.
struct Transmit {
  Address destination;
  std::optional<Ecn> ecn;
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;
  std::optional<boost::asio::ip::address> source;
};

enum class SendStatus : std::uint8_t { Sent, WouldBlock, Failed };

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Waits for datagrams and writes them into `buffer`. An error ends the endpoint's
  // receive loop only when it is operation_aborted (the socket was closed); others are
  // counted and the loop goes on.
  virtual boost::asio::awaitable<std::error_code> receive(std::span<std::uint8_t> buffer, RecvMeta& meta) = 0;
  // As receive(), but the datagrams may stay where the socket holds them: on success `data`
  // views the `meta.length` bytes received, in `buffer` or in the socket's own memory, valid
  // until the next call on this socket. By default, receive() into `buffer`.
  virtual boost::asio::awaitable<std::error_code> receive_in_place(std::span<std::uint8_t> buffer, RecvMeta& meta,
                                                                   std::span<const std::uint8_t>& data);
  // Sends without waiting. WouldBlock: nothing was sent, wait for writable() and retry.
  // Failed: the datagrams are dropped (loss recovery resends what matters).
  virtual SendStatus try_send(const Transmit& transmit) = 0;
  // Completes when a send may succeed again (or the socket was closed).
  virtual boost::asio::awaitable<void> writable() = 0;
  virtual std::optional<Address> local_address() const = 0;
  // Largest number of datagrams one transmit may carry (1 without segmentation offload).
  virtual std::size_t max_transmit_segments() const = 0;
  // Largest number of datagrams one receive may return.
  virtual std::size_t max_receive_segments() const = 0;
  // True when the socket lets the network fragment datagrams (then path-MTU probing is
  // pointless and stays off).
  virtual bool may_fragment() const = 0;
  // The largest UDP payload the route to `to` carries as far as this machine knows (its
  // interface's MTU, or a smaller one the system learnt for that destination). nullopt when
  // unknown, as for a socket in front of transports that are not plain IP: connections then
  // learn what each of their paths carries from padded probes.
  virtual std::optional<std::size_t> max_payload_to(const Address& to) const;
  // Stops pending and future receives (they complete with operation_aborted).
  virtual void close() = 0;
};

}  // namespace quic
