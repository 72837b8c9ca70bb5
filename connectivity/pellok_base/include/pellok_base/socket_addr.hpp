// An IP socket address: IPv4 (address, port) or IPv6 (address, port, flow
// information, scope id), with its usual text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace pellok_base {

class SocketAddr {
 public:
  static SocketAddr v4(std::array<std::uint8_t, 4> addr, std::uint16_t port) noexcept;
  static SocketAddr v6(std::array<std::uint8_t, 16> addr, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0) noexcept;
  // "1.2.3.4:5", "[::1]:7" or "[fe80::1%3]:7".
  static std::optional<SocketAddr> parse(std::string_view text);
  // From a system socket address (AF_INET or AF_INET6).
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

  [[nodiscard]] bool is_v4() const noexcept { return v4_; }
  [[nodiscard]] bool is_v6() const noexcept { return !v4_; }
  // The address bytes: 4 for IPv4 (in the first four places), 16 for IPv6.
  [[nodiscard]] const std::array<std::uint8_t, 16>& addr_bytes() const noexcept { return addr_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::uint32_t flowinfo() const noexcept { return flowinfo_; }
  [[nodiscard]] std::uint32_t scope_id() const noexcept { return scope_id_; }
  // Fills a system socket address; returns its length.
  std::uint32_t to_sockaddr(sockaddr_storage& out) const noexcept;

  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  // Every IPv4 before every IPv6; then address bytes, port, flow information, scope id.
  friend std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) noexcept;

 private:
  SocketAddr() = default;
  bool v4_ = true;
  std::array<std::uint8_t, 16> addr_{};
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

}  // namespace pellok_base

template <>
struct std::hash<pellok_base::SocketAddr> {
  std::size_t operator()(const pellok_base::SocketAddr& a) const noexcept;
};
