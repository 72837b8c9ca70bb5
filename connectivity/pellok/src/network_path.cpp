/*
 * Reduces a path to the remote address it leads to, and renders it for debugging. Both methods
 * test for an IP path, then a relayed one, and take what is left as custom.
 */
#include "pellok/network_path.hpp"

#include "debug_form.hpp"

namespace pellok {

// The local address is left out, so IP paths differing only in that give equal results.
TransportAddr NetworkPath::transport_addr() const {
  if (auto* p = ip()) return TransportAddr(p->remote);
  if (auto* p = relay()) return TransportAddr(p->url, p->endpoint_id);
  return TransportAddr(custom()->remote);
}

std::string NetworkPath::debug() const {
  if (auto* p = ip()) {
    return DebugStruct("Ip", false)
        .field("remote", p->remote.to_string())
        .field("local", debug_option(p->local ? std::optional<std::string>(p->local->to_string()) : std::nullopt))
        .finish();
  }
  if (auto* p = relay()) {
    return DebugStruct("Relay", false)
        .field("url", p->url.debug())
        .field("endpoint_id", p->endpoint_id.fmt_short())
        .finish();
  }
  auto* p = custom();
  return DebugStruct("Custom", false)
      .field("remote", p->remote.debug())
      .field("local", debug_option(p->local ? std::optional<std::string>(p->local->debug()) : std::nullopt))
      .finish();
}

}  // namespace pellok
