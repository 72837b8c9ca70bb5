/*
 * Gives a transport address its debug text and its hash, both chosen by its kind, which also
 * decides which accessor may be dereferenced.
 */
#include "pellok/transport_addr.hpp"

namespace pellok {

std::string TransportAddr::fmt() const {
  switch (kind()) {
    case Kind::Ip:
      return "Ip(" + ip()->to_string() + ")";
    case Kind::Relay:
      return "Relay(" + relay()->url.str() + ", " + relay()->endpoint.fmt_short() + ")";
    case Kind::Custom:
      return "Custom(" + custom()->debug() + ")";
  }
  // Reached only if kind() holds a value outside the enumerators.
  return {};
}

}  // namespace pellok

std::size_t std::hash<pellok::TransportAddr>::operator()(const pellok::TransportAddr& a) const noexcept {
  switch (a.kind()) {
    case pellok::TransportAddr::Kind::Ip:
      return std::hash<pellok_base::SocketAddr>{}(*a.ip());
    case pellok::TransportAddr::Kind::Relay:
      // Both parts count, so one endpoint behind two relays normally gets two hashes.
      return std::hash<pellok_base::RelayUrl>{}(a.relay()->url) * 31 +
             std::hash<pellok_base::PublicKey>{}(a.relay()->endpoint);
    case pellok::TransportAddr::Kind::Custom:
      return std::hash<pellok_base::CustomAddr>{}(*a.custom()) ^ 0x5bd1e995;
  }
  return 0;
}
