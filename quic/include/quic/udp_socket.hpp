#pragma once
// A UDP implementation of the datagram socket: an IPv6 socket (dual-stack unless asked for
// IPv6 only), with segmentation offload (GSO) and receive coalescing (GRO) where the kernel
// offers them, one datagram at a time where it does not. Sends never raise SIGPIPE.

#include <memory>
#include <optional>
#include <system_error>

#include "diagnostics/result.hpp"
#include "quic/error.hpp"
#include "quic/socket.hpp"

namespace quic {

struct UdpSocketOptions {
  bool allow_gso = true;
  bool allow_gro = true;
  // Takes IPv6 traffic only; binding an IPv4 (or IPv4-mapped) address then fails.
  bool ipv6_only = false;
  // Socket buffer sizes in bytes, beyond the system's limit where the process may; a size the
  // system refuses is left at the system's default. nullopt keeps the default.
  std::optional<int> receive_buffer_size = 8 * 1024 * 1024;
  std::optional<int> send_buffer_size = 8 * 1024 * 1024;
  // Binds the port of a socket of this process that called hand_over_port() even while that
  // socket is still bound (SO_REUSEPORT during the bind only: once the handed-over socket is
  // gone, no later socket joins the port).
  bool take_over_port = false;
};

class UdpSocket final : public DatagramSocket {
 public:
  // Binds to `address` (an IPv4 address is bound as its IPv4-mapped form on a dual-stack
  // socket). Port 0 lets the system choose.
  static diagnostics::Result<std::unique_ptr<UdpSocket>> bind(boost::asio::any_io_executor executor,
                                                              const Address& address,
                                                              UdpSocketOptions options = {});
  ~UdpSocket() override;

  boost::asio::awaitable<std::error_code> receive(std::span<std::uint8_t> buffer, RecvMeta& meta) override;
  // Hands out the datagrams in the slot the kernel wrote them to: no copy.
  boost::asio::awaitable<std::error_code> receive_in_place(std::span<std::uint8_t> buffer, RecvMeta& meta,
                                                           std::span<const std::uint8_t>& data) override;
  SendStatus try_send(const Transmit& transmit) override;
  boost::asio::awaitable<void> writable() override;
  std::optional<Address> local_address() const override;
  std::size_t max_transmit_segments() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;
  std::optional<std::size_t> max_payload_to(const Address& to) const override;
  void close() override;
  // Lets a socket bound with `take_over_port` have this socket's port before this one is gone.
  // Closing alone frees the port only once every copy of the socket is closed, and a child forked
  // by another thread holds copies until it execs. Call before close().
  void hand_over_port();

  // Takes one datagram (or one coalesced train) if one is waiting, without waiting.
  // resource_unavailable_try_again: nothing is waiting, or nothing was when the socket's datagrams
  // were last taken from the system and all of them are handed out (then once only: the call
  // after it, or after readable(), asks the system again); operation_canceled: the socket is closed.
  std::error_code try_receive(std::span<std::uint8_t> buffer, RecvMeta& meta);
  // try_receive() leaving the datagram in the socket's memory: `data` views it until the next
  // receive; datagrams longer than `limit` are dropped as try_receive drops them.
  std::error_code try_receive_in_place(std::size_t limit, RecvMeta& meta, std::span<const std::uint8_t>& data);
  // Completes when a datagram may be waiting, or the socket was closed.
  boost::asio::awaitable<void> readable();
  bool is_open() const;
  // The socket's file descriptor, for options this interface does not cover (-1 once closed).
  int native_handle() const;

  bool gso_enabled() const;

 private:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quic
