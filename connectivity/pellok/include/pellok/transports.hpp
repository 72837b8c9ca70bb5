// The socket as QUIC sees it: one datagram socket in front of every transport of an endpoint (the
// UDP transports, at most one relay transport, custom transports). QUIC only sees IPv6 socket
// addresses: IP peers under their own address (IPv4 as IPv4-mapped), relayed and custom peers
// under mapped addresses, a remote endpoint as a whole under its endpoint-id mapped address.
//
//   receive   polls the transports in an order that alternates from call to call; a relayed or
//             custom datagram's source becomes its mapped address; a relay batch that does not
//             fit the buffer is cut into pieces.
//   try_send  classifies the destination: plain IP goes to the UDP transport that serves it (a
//             full socket answers WouldBlock and writable() waits for it), relay and custom
//             mapped addresses go through their tables to the relay channel or a custom
//             transport (never waiting), an endpoint-id address goes to that remote's actor.
//
// Sending goes through one TransportsSender (transports_sender.hpp), whose copies travel to the
// remotes' send tasks.
//
// Threads: one Transport per socket, used from the socket's executor (QUIC's receive loop and
// its sender).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pellok/ip_transport.hpp"
#include "pellok/mapped_addrs.hpp"
#include "pellok/relay_transport.hpp"
#include "pellok/transport_error.hpp"
#include "pellok/transports_sender.hpp"
#include "quic/socket.hpp"
#include "runtime/task.hpp"

namespace pellok {

// The registry of remote-state actors, as the send path uses it.
class RemoteActors {
 public:
  virtual ~RemoteActors() = default;
  // Puts `message` into the actor's inbox without waiting and without creating an actor; false
  // when there is none or its inbox is full or closed (the datagram is then lost).
  virtual bool try_send_datagram(const EndpointId& id, SendDatagram message) = 0;
};

// What the transports share with the rest of the socket.
struct SocketShared {
  std::atomic<bool> closed{false};
  MappedAddrs mapped_addrs;
  std::shared_ptr<RemoteActors> remotes;  // none: endpoint-id sends are dropped
};

namespace detail {
struct ReceiveWake;
}  // namespace detail

class Transport final : public quic::DatagramSocket {
 public:
  Transport(std::shared_ptr<SocketShared> shared, IpTransports ip, std::optional<RelayTransport> relay,
            std::vector<std::shared_ptr<CustomTransport>> custom);
  ~Transport() override;

  boost::asio::awaitable<std::error_code> receive(std::span<std::uint8_t> buffer, quic::RecvMeta& meta) override;
  quic::SendStatus try_send(const quic::Transmit& transmit) override;
  boost::asio::awaitable<void> writable() override;
  std::optional<quic::Address> local_address() const override;
  std::size_t max_transmit_segments() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;
  // Marks the socket closed: receives end with operation_aborted, sends fail.
  void close() override;

  // The local address QUIC is given, or "no valid address available".
  diagnostics::Result<quic::Address> local_addr() const;
  // The local transport addresses: each UDP transport's bound address (v4, then v6), each custom
  // transport's, the relay transport's while it has a home relay.
  [[nodiscard]] std::vector<TransportAddr> local_transport_addrs() const;
  // A sender over every transport (the QUIC path holds one; remotes' send tasks get copies).
  [[nodiscard]] const TransportsSender& sender() const noexcept { return sender_; }
  [[nodiscard]] const IpTransports& ip() const noexcept { return ip_; }
  [[nodiscard]] bool has_relay() const noexcept { return relay_.has_value(); }
  // Rebinds every UDP transport (each even when another fails); the errors of those that failed.
  std::vector<diagnostics::Error> rebind_all();
  // Wakes a waiting receive to look at the transports again.
  void poke();
  // Expires when this transport goes; views that may outlive it check it first.
  [[nodiscard]] std::weak_ptr<const void> lifetime() const noexcept { return alive_; }
  // Puts `message` into the relay actor's inbox without waiting; dropped when full or absent.
  void notify_relay(RelayActorMessage message);

  // Transports { ip: [..], relay: [..], custom: [..], poll_recv_counter: n, recv_infos: [],
  // consecutive_total_recv_failures: n }: the receiving side of the transports.
  [[nodiscard]] std::string transports_debug(bool alternate = false) const;
  // Transport { sock: `sock`, transports: .. }, `sock` being the owning socket's text form.
  [[nodiscard]] std::string debug(std::string_view sock, bool alternate = false) const;
  // Sender { sock: `sock`, sender: TransportsSender { .. } }: the sender QUIC holds.
  [[nodiscard]] std::string sender_debug(std::string_view sock, bool alternate = false) const;

  // Receive bookkeeping, for tests and text forms.
  [[nodiscard]] std::uint64_t consecutive_total_recv_failures() const noexcept { return total_failures_; }

 private:
  enum class Poll : std::uint8_t { Pending, Ready, Empty, Failed };
  // Where the datagram in the buffer came from (an IP source is in the metadata already).
  struct Received {
    enum class Kind : std::uint8_t { Ip, Relay, Custom } kind = Kind::Ip;
    std::optional<RelayKey> relay;
    std::optional<CustomAddr> custom;
    std::optional<CustomAddr> custom_local;
  };
  Poll poll_once(std::span<std::uint8_t> buffer, quic::RecvMeta& meta, Received& from);
  Poll poll_ip(IpTransport& t, std::span<std::uint8_t> buffer, quic::RecvMeta& meta, Received& from);
  Poll poll_relay(std::span<std::uint8_t> buffer, quic::RecvMeta& meta, Received& from);
  Poll poll_custom(CustomTransport& t, std::span<std::uint8_t> buffer, quic::RecvMeta& meta, Received& from);
  runtime::Awaitable<void> wait_for_any();
  // Waits with one watch per UDP socket and one on the relay queue, each left in place until
  // what it waits for happens: nothing is cancelled when one of them wakes the receive.
  runtime::Awaitable<void> wait_with_watches();
  // Waits with a select over every source (used while custom transports are present, whose
  // waits may never end on their own).
  runtime::Awaitable<void> wait_with_select();

  std::shared_ptr<SocketShared> shared_;
  IpTransports ip_;
  std::optional<RelayTransport> relay_;
  std::vector<std::shared_ptr<CustomTransport>> custom_;
  TransportsSender sender_;
  std::uint64_t poll_recv_counter_ = 0;
  std::uint64_t total_failures_ = 0;
  bool failure_reported_ = false;
  std::shared_ptr<quic::UdpSocket> blocked_;  // the UDP socket the last WouldBlock came from
  // What a receive waits on, shared with the watches that outlive a wait (and the transport).
  std::shared_ptr<detail::ReceiveWake> wake_;
  // The relay transport's receiving queue, taken out of it: a watch holds it while it waits.
  std::shared_ptr<runtime::Receiver<RelayRecvDatagram>> relay_queue_;
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);  // last: expires first
};

}  // namespace pellok
