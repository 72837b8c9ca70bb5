#pragma once
// A UDP implementation of the datagram socket: dual-stack IPv6, with segmentation offload
// (GSO) and receive coalescing (GRO) where the kernel offers them, one datagram at a time
// where it does not.

#include <memory>

#include "diagnostics/result.hpp"
#include "quic/error.hpp"
#include "quic/socket.hpp"

namespace quic {

struct UdpSocketOptions {
  bool allow_gso = true;
  bool allow_gro = true;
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
  SendStatus try_send(const Transmit& transmit) override;
  boost::asio::awaitable<void> writable() override;
  std::optional<Address> local_address() const override;
  std::size_t max_transmit_segments() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;
  void close() override;

  bool gso_enabled() const;
  bool gro_enabled() const;

 private:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quic
