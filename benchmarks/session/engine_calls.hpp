#pragma once
// The engine as the benchmark drives it: through the application's bindings, as the application
// does. Each call runs on a runtime thread of the benchmark's own, made on first use (so after
// the benchmark has entered its network namespace), and the calling thread waits for its end.
// The engine bounds every wait these calls make (a dial with its handshake, a control exchange,
// a close); a host's going online is bounded by the wait for its ready line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ambrel_core_bindings/objects.hpp"
#include "runtime/executor.hpp"

namespace bench_session {

using Bytes = ambrel_core_bindings::Bytes;

// The runtime the benchmark's engine calls run on.
runtime::SingleThreadRuntime& engine_calls();

// Runs `op` on that runtime and waits for its end; rethrows its failure (the engine's refusals as
// ambrel_core_bindings::AmbrelError).
template <class T>
runtime::ValueOf<T> call(runtime::Awaitable<T> op) {
  return engine_calls().block_on(std::move(op));
}

// An engine client, as one of the owner's devices: it opens sessions to one port of one host for
// one group. Made and used on one thread.
class SessionClient {
 public:
  // Binds a client of `secret_key`; throws AmbrelError (Bind).
  SessionClient(Bytes secret_key, Bytes host_key, std::uint16_t port, Bytes group_secret);
  // Closes the client.
  ~SessionClient();
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;

  // A stream to the port on a connection of its own: a socket descriptor that belongs to the
  // caller. Throws AmbrelError.
  int open_stream();
  // The path of the client's session connection to the host; none without one.
  std::optional<ambrel_core_bindings::SessionPath> path();

 private:
  Bytes host_key_;
  std::uint16_t port_;
  Bytes group_secret_;
  std::shared_ptr<ambrel_core_bindings::AmbrelClient> client_;
};

std::string hex(const Bytes& bytes);
Bytes unhex(const std::string& text);

}  // namespace bench_session
