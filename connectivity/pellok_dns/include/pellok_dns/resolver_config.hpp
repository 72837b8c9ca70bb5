// What a DNS resolver is built from: explicit name servers, fallback name servers and the
// fallback mode, whether the system's configuration is used, and where it is read.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellok_dns {

enum class DnsProtocol { Udp, Tcp, Https };

// One name server. Udp asks over UDP and repeats a truncated answer over TCP; Tcp asks over
// TCP only; Https is DNS over HTTPS (RFC 8484: POST "/dns-query"), its certificate checked
// for `tls_name` or, without one, for the address.
struct NameServerConfig {
  boost::asio::ip::address address;
  std::uint16_t port = 53;
  DnsProtocol protocol = DnsProtocol::Udp;
  std::optional<std::string> tls_name;

  static NameServerConfig udp(boost::asio::ip::address a, std::uint16_t port = 53) {
    return {std::move(a), port, DnsProtocol::Udp, std::nullopt};
  }
  static NameServerConfig tcp(boost::asio::ip::address a, std::uint16_t port = 53) {
    return {std::move(a), port, DnsProtocol::Tcp, std::nullopt};
  }
  static NameServerConfig https(boost::asio::ip::address a, std::uint16_t port = 443,
                                std::optional<std::string> name = std::nullopt) {
    return {std::move(a), port, DnsProtocol::Https, std::move(name)};
  }

  // "udp:1.1.1.1:53", "https:[2606:4700::1111]:443"
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const NameServerConfig&, const NameServerConfig&) = default;
};

// When the fallback name servers are asked.
enum class FallbackMode {
  Eager,          // with the others, after them, in every lookup
  IfSystemEmpty,  // only when neither the configuration nor the system names a server
  Deferred,       // only after every other server failed (no answer, a transport failure,
                  // SERVFAIL or REFUSED); never after an answer, NXDOMAIN included
};

struct DnsResolverConfig {
  std::vector<NameServerConfig> nameservers;
  // None: the default public list (when a fallback mode is set).
  std::optional<std::vector<NameServerConfig>> fallback_nameservers;
  bool use_system_config = true;
  // None: no fallback servers at all, whatever `fallback_nameservers` says.
  std::optional<FallbackMode> fallback_mode = FallbackMode::Deferred;
  // The system's files; tests point them elsewhere.
  std::filesystem::path resolv_conf_path = "/etc/resolv.conf";
  std::filesystem::path hosts_path = "/etc/hosts";
};

// Three public resolver services, four addresses each (first IPv4, first IPv6, second IPv4,
// second IPv6) over UDP, with DNS over HTTPS to each service's first IPv4 address inserted
// after the first two entries.
[[nodiscard]] std::vector<NameServerConfig> default_fallback_nameservers();

}  // namespace pellok_dns
