/*
 * Lets registered hooks veto an outgoing connect or an established connection. The base hook
 * accepts both, so a hook overrides only the decision it cares about. The list asks its hooks one
 * after another in list order.
 */
#include "pellok/endpoint_hooks.hpp"

namespace pellok {

runtime::Awaitable<ConnectDecision> EndpointHook::approve_connect(const EndpointAddr&, const std::string&) {
  co_return ConnectDecision::Accept;
}

runtime::Awaitable<ConnectionDecision> EndpointHook::approve_connection(const EndpointConnection&) {
  co_return ConnectionDecision::accepted();
}

// The first rejection ends the round and later hooks are not asked; an empty list accepts. The
// arguments are references and must stay valid while a hook is suspended.
runtime::Awaitable<ConnectDecision> EndpointHooksList::approve_connect(const EndpointAddr& remote,
                                                                       const std::string& alpn) const {
  for (const auto& hook : inner) {
    // See docs/compiler-notes.md: the awaited value goes into a local first.
    const ConnectDecision decision = co_await hook->approve_connect(remote, alpn);
    if (decision == ConnectDecision::Reject) co_return ConnectDecision::Reject;
  }
  co_return ConnectDecision::Accept;
}

runtime::Awaitable<ConnectionDecision> EndpointHooksList::approve_connection(
    const EndpointConnection& connection) const {
  for (const auto& hook : inner) {
    ConnectionDecision decision = co_await hook->approve_connection(connection);
    // The hook's own decision object is returned, so whatever it carries besides the refusal
    // reaches the caller.
    if (!decision.accept) co_return decision;
  }
  co_return ConnectionDecision::accepted();
}

std::string EndpointHooksList::debug() const {
  std::string out = "EndpointHooksList { inner: [";
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (i) out += ", ";
    out += inner[i]->debug();
  }
  return out + "] }";
}

}  // namespace pellok
