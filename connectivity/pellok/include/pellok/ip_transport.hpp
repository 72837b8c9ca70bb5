// The socket's UDP transports: one UDP socket per kept IP configuration, opened with 7 MiB
// buffers (IPv6 ones IPv6-only), ordered longest prefix first within each family, at most one
// default per family. A transport can rebind after a network change: a new socket on the bound
// address with the port kept, the old one closed.
//
// Threads: a transport is used from the socket's executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok/metrics.hpp"
#include "pellok/transport_config.hpp"
#include "quic/udp_socket.hpp"
#include "runtime/task.hpp"

namespace pellok {

inline constexpr int kIpTransportBufferSize = 7'340'032;

class IpTransport {
 public:
  // Opens and binds the socket of `config`.
  static diagnostics::Result<std::shared_ptr<IpTransport>> bind(runtime::Executor executor, IpConfig config,
                                                                std::shared_ptr<SocketMetrics> metrics);
  ~IpTransport();
  IpTransport(const IpTransport&) = delete;
  IpTransport& operator=(const IpTransport&) = delete;

  [[nodiscard]] const IpConfig& config() const noexcept { return config_; }
  // The current socket. Holders keep a closed socket alive, never a rebound one in use.
  [[nodiscard]] const std::shared_ptr<quic::UdpSocket>& socket() const noexcept { return socket_; }
  // The address the socket is bound to, with its actual port (IPv4 as IPv4).
  [[nodiscard]] quic::Address local_addr() const noexcept { return local_; }
  // Counts rebinds (and the close), so that a waiter knows its socket was replaced.
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] bool is_closed() const noexcept { return closed_; }

  // Closes the socket and opens a new one on the configured address and the same port (any
  // port when that one cannot be had). On failure the transport has a closed socket (sends and
  // receives fail) until a later rebind succeeds.
  diagnostics::Result<void> rebind();
  void close();

 private:
  IpTransport(runtime::Executor executor, IpConfig config, std::shared_ptr<SocketMetrics> metrics,
              std::shared_ptr<quic::UdpSocket> socket);
  static diagnostics::Result<std::unique_ptr<quic::UdpSocket>> open(runtime::Executor executor,
                                                                   const IpConfig& config, std::uint16_t port,
                                                                   bool take_over_port);

  runtime::Executor executor_;
  IpConfig config_;
  std::shared_ptr<SocketMetrics> metrics_;
  std::shared_ptr<quic::UdpSocket> socket_;
  quic::Address local_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

// The UDP transports of a socket.
struct IpTransports {
  std::vector<std::shared_ptr<IpTransport>> v4, v6;
  std::optional<std::size_t> default_v4_index, default_v6_index;

  // v4 in order, then v6.
  [[nodiscard]] std::vector<std::shared_ptr<IpTransport>> all() const;
  // The configured bind addresses (port 0 stays 0), v4 first.
  [[nodiscard]] std::vector<quic::Address> bind_addrs() const;
};

// The IP configurations a transport list binds: every user-defined one, and each built-in one
// whose family no user-defined default overrides; in list order.
std::vector<IpConfig> chosen_ip_configs(const std::vector<TransportEntry>& transports);

// Opens the chosen IP configurations. Fails (BindErrc::Sockets) when a required one cannot be
// bound or a family gets two defaults; an optional one that fails is left out.
diagnostics::Result<IpTransports> bind_ip_transports(runtime::Executor executor,
                                                     const std::vector<TransportEntry>& transports,
                                                     const std::shared_ptr<SocketMetrics>& metrics);

}  // namespace pellok
