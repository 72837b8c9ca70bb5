// Hooks let the owner of an endpoint let connections pass or stop them at two moments: before
// an outgoing attempt starts (approve_connect) and after any connection, outgoing or incoming,
// finished its handshake and was registered with its remote's state (approve_connection). The
// endpoint walks its hooks in order; the first refusal ends the walk, later hooks are not asked.
//
// Threads: the list is fixed when the endpoint is built and read without a lock; different
// attempts may ask one hook at the same time, so a hook must be usable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pellok/transport_addr.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "runtime/task.hpp"

namespace pellok {

class EndpointConnection;

// A remote endpoint as a caller knows it: its id and any addresses (possibly none).
struct EndpointAddr {
  EndpointId id;
  std::set<pellok_base::PublishedAddr> addrs;
  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

enum class ConnectDecision : std::uint8_t { Accept, Reject };

// A refusal of an established connection closes it with this application code (below 2^62)
// and reason, which the peer sees.
struct ConnectionDecision {
  bool accept = true;
  std::uint64_t error_code = 0;
  std::string reason;

  static ConnectionDecision accepted() { return {}; }
  static ConnectionDecision rejected(std::uint64_t code, std::string reason) {
    return {false, code, std::move(reason)};
  }
};

class EndpointHook {
 public:
  virtual ~EndpointHook() = default;
  // The hook's own description, used when the list is printed.
  [[nodiscard]] virtual std::string debug() const = 0;
  // Before an outgoing attempt resolves its remote. Accepts unless overridden.
  virtual runtime::Awaitable<ConnectDecision> approve_connect(const EndpointAddr& remote, const std::string& alpn);
  // After a connection was identified and registered. Accepts unless overridden.
  virtual runtime::Awaitable<ConnectionDecision> approve_connection(const EndpointConnection& connection);
};

struct EndpointHooksList {
  std::vector<std::shared_ptr<EndpointHook>> inner;

  // The first refusal, or Accept when every hook accepted (an empty list at once).
  runtime::Awaitable<ConnectDecision> approve_connect(const EndpointAddr& remote, const std::string& alpn) const;
  runtime::Awaitable<ConnectionDecision> approve_connection(const EndpointConnection& connection) const;
  // EndpointHooksList { inner: [A, B] }
  [[nodiscard]] std::string debug() const;
};

}  // namespace pellok
