// The destination of a send, and the form in which a remote's state keeps the address of a
// QUIC path: an IP path (remote socket address, and the local IP address to send from when
// known), a relay path (relay URL and the remote's endpoint id) or a custom path.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "pellok/transport_addr.hpp"

namespace pellok {

struct IpPath {
  SocketAddr remote;
  std::optional<boost::asio::ip::address> local;
  friend bool operator==(const IpPath&, const IpPath&) = default;
};
struct RelayPath {
  RelayUrl url;
  EndpointId endpoint_id;
  friend bool operator==(const RelayPath& a, const RelayPath& b) noexcept {
    return a.endpoint_id == b.endpoint_id && a.url == b.url;
  }
};
struct CustomPath {
  CustomAddr remote;
  std::optional<CustomAddr> local;
  friend bool operator==(const CustomPath&, const CustomPath&) = default;
};

class NetworkPath {
 public:
  NetworkPath(IpPath p) : v_(std::move(p)) {}          // NOLINT: implicit by design
  NetworkPath(RelayPath p) : v_(std::move(p)) {}       // NOLINT: implicit by design
  NetworkPath(CustomPath p) : v_(std::move(p)) {}      // NOLINT: implicit by design

  [[nodiscard]] const IpPath* ip() const noexcept { return std::get_if<IpPath>(&v_); }
  [[nodiscard]] const RelayPath* relay() const noexcept { return std::get_if<RelayPath>(&v_); }
  [[nodiscard]] const CustomPath* custom() const noexcept { return std::get_if<CustomPath>(&v_); }

  // The path without its local part.
  [[nodiscard]] TransportAddr transport_addr() const;
  // Ip { remote: 1.2.3.4:5, local: None }, Relay { url: .., endpoint_id: 01ab0010ff }, ...
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;

 private:
  std::variant<IpPath, RelayPath, CustomPath> v_;
};

}  // namespace pellok
