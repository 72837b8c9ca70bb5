// The address of one path to a remote endpoint as the socket sees it: an IP
// socket address, a relay server together with the endpoint reached through
// it, or a custom-transport address. Keys the path-state map; has no order.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/key.hpp"
#include "pellok_base/socket_addr.hpp"

namespace pellok {

using pellok_base::CustomAddr;
using pellok_base::EndpointId;
using pellok_base::RelayUrl;
using pellok_base::SecretKey;
using pellok_base::SocketAddr;

class TransportAddr {
 public:
  enum class Kind { Ip, Relay, Custom };
  struct Relay {
    RelayUrl url;
    EndpointId endpoint;
    friend bool operator==(const Relay& a, const Relay& b) noexcept {
      return a.endpoint == b.endpoint && a.url == b.url;
    }
  };

  TransportAddr(SocketAddr ip) : v_(ip) {}  // NOLINT: implicit by design
  TransportAddr(RelayUrl url, EndpointId endpoint) : v_(Relay{std::move(url), endpoint}) {}
  TransportAddr(CustomAddr custom) : v_(std::move(custom)) {}  // NOLINT: implicit by design

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const SocketAddr* ip() const noexcept { return std::get_if<SocketAddr>(&v_); }
  [[nodiscard]] const Relay* relay() const noexcept { return std::get_if<Relay>(&v_); }
  [[nodiscard]] const CustomAddr* custom() const noexcept { return std::get_if<CustomAddr>(&v_); }

  // Ip(1.2.3.4:5), Relay(https://relay.example/, 01ab0010ff), Custom(CustomAddr { id: 1, data: [..] })
  [[nodiscard]] std::string fmt() const;

  friend bool operator==(const TransportAddr&, const TransportAddr&) = default;

 private:
  std::variant<SocketAddr, Relay, CustomAddr> v_;
};

}  // namespace pellok

template <>
struct std::hash<pellok::TransportAddr> {
  std::size_t operator()(const pellok::TransportAddr& a) const noexcept;
};
