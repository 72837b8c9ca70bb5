#include "pellok_dns/resolver_config.hpp"

#include <array>

namespace pellok_dns {

std::string NameServerConfig::debug() const {
  std::string out;
  switch (protocol) {
    case DnsProtocol::Udp:
      out = "udp:";
      break;
    case DnsProtocol::Tcp:
      out = "tcp:";
      break;
    case DnsProtocol::Https:
      out = "https:";
      break;
  }
  // Appends only: g++ 12 -O3 warns falsely on a literal plus a temporary string
  // (docs/compiler-notes.md, "-Wrestrict on a string literal plus a temporary std::string").
  if (address.is_v6()) out += '[';
  out += address.to_string();
  if (address.is_v6()) out += ']';
  out += ':';
  out += std::to_string(port);
  if (tls_name) {
    out += " (";
    out += *tls_name;
    out += ')';
  }
  return out;
}

std::vector<NameServerConfig> default_fallback_nameservers() {
  using boost::asio::ip::make_address;
  // Each service: first IPv4, first IPv6, second IPv4, second IPv6.
  static const std::array<std::array<const char*, 4>, 3> services{{
      {"1.1.1.1", "2606:4700:4700::1111", "1.0.0.1", "2606:4700:4700::1001"},
      {"8.8.8.8", "2001:4860:4860::8888", "8.8.4.4", "2001:4860:4860::8844"},
      {"9.9.9.9", "2620:fe::fe", "149.112.112.112", "2620:fe::9"},
  }};
  std::vector<NameServerConfig> udp;
  for (const auto& service : services)
    for (const char* a : service) udp.push_back(NameServerConfig::udp(make_address(a)));
  std::vector<NameServerConfig> out(udp.begin(), udp.begin() + 2);
  for (const auto& service : services) out.push_back(NameServerConfig::https(make_address(service[0])));
  out.insert(out.end(), udp.begin() + 2, udp.end());
  return out;
}

}  // namespace pellok_dns
