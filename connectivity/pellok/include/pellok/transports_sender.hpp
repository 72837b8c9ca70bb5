// The sending side of an endpoint's transports: one sender over the UDP transports, the relay
// channel and the custom transports, which QUIC's socket holds and the remotes' send tasks get
// copies of, and the task that sends one datagram on several paths at once.
//
// Threads: a sender and its copies are used from the socket's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "pellok/ip_transport.hpp"
#include "pellok/network_path.hpp"
#include "pellok/relay_transport.hpp"
#include "pellok/transport_config.hpp"
#include "pellok/transport_error.hpp"
#include "quic/socket.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace pellok {

// What one send without waiting did.
struct SendOutcome {
  enum class Kind : std::uint8_t {
    Sent,       // handed to a transport
    Dropped,    // no transport takes it, or the system refused it: lost
    IpBlocked,  // the UDP socket is full: retry once `blocked` is writable
    RelayFull,  // every relay channel is full: retry once a slot frees
    Failed,     // `error`: the UDP socket was shut down, or the relay actor is gone
  };
  Kind kind = Kind::Dropped;
  std::error_code error;
  std::shared_ptr<quic::UdpSocket> blocked;
};

// The sending side of every transport. Copies share the sockets, relay channel and custom
// transports; a copy holds no relay reservation.
class TransportsSender {
 public:
  TransportsSender() = default;
  TransportsSender(IpTransports ip, std::vector<runtime::Sender<OutgoingRelayDatagram>> relay,
                   std::vector<std::shared_ptr<CustomTransport>> custom);

  // Sends without waiting.
  SendOutcome try_send(const NetworkPath& path, const quic::Transmit& transmit) const;
  // Sends, waiting while the UDP socket is full or every relay channel is; an error only for a
  // shut-down socket ("socket closed") or a closed relay channel ("channel to actor is closed").
  runtime::Awaitable<std::error_code> send(NetworkPath path, quic::Transmit transmit) const;

  // QUIC's send to a plain IP destination (the transmit's source is the local address).
  SendOutcome send_ip_for_quic(const quic::Address& remote, const quic::Transmit& transmit) const {
    return send_ip(remote, transmit.source, transmit);
  }
  // The UDP transport of `ip`'s family that serves `remote` from `local`: the first whose
  // network holds it, else the family default when `local` is absent or of its family.
  [[nodiscard]] const IpTransport* choose_ip(const quic::Address& remote,
                                             const std::optional<boost::asio::ip::address>& local) const;
  // The smallest segment count of the UDP and custom transports; 1 without either.
  [[nodiscard]] std::size_t max_transmit_segments() const noexcept { return max_transmit_segments_; }
  // TransportsSender { ip: IpTransportsSender { v4: [..], .. }, relay: [..], custom: [..], .. };
  // `alternate`: one field a line.
  [[nodiscard]] std::string debug(bool alternate = false) const;

 private:
  SendOutcome send_ip(const quic::Address& remote, const std::optional<boost::asio::ip::address>& local,
                      const quic::Transmit& transmit) const;
  SendOutcome send_relay(const RelayPath& path, const quic::Transmit& transmit) const;
  SendOutcome send_custom(const CustomPath& path, const quic::Transmit& transmit) const;

  IpTransports ip_;
  mutable std::vector<runtime::Sender<OutgoingRelayDatagram>> relay_;  // reserving is no change of the sender
  std::vector<std::shared_ptr<CustomTransport>> custom_;
  std::size_t max_transmit_segments_ = 1;
};

// RelaySender { sender: Sender { closed: false } }: the sending end of a relay channel.
std::string relay_sender_debug(const runtime::Sender<OutgoingRelayDatagram>& sender, bool alternate = false);

// A datagram for a remote endpoint as a whole, with the sender its actor sends it through.
struct SendDatagram {
  TransportsSender sender;
  std::vector<std::uint8_t> contents;
  std::optional<quic::Ecn> ecn;
  std::optional<std::size_t> segment_size;
};

// Sends one datagram on several paths at once, each through its own copy of the sender, and
// ends when all ended or `limit` (3 s) passed on `clock`; a send still waiting then is abandoned
// and the others are not held back by it. Failures are dropped.
runtime::Awaitable<void> send_datagram_task(TransportsSender sender, SendDatagram datagram,
                                            std::vector<NetworkPath> paths, runtime::Clock& clock,
                                            std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace pellok
