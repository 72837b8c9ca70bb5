/*
 * Holds the steps that client and host operations share: moving work onto the engine runtime,
 * checking and converting keys, dialling and closing. A key argument has to pass key_check before
 * key_of, and a core with a null network is handled without touching an endpoint.
 */
#include "operation_support.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "endpoint.hpp"

namespace ambrel_core::operations {
namespace {

boost::asio::awaitable<void> done() {
  co_return;
}

}  // namespace

boost::asio::awaitable<void> on_runtime(boost::asio::awaitable<void> op) {
  return boost::asio::co_spawn(engine_runtime::executor(), std::move(op), boost::asio::use_awaitable);
}

std::optional<AmbrelError> key_check(const Bytes& b) {
  if (b.size() != 32) return AmbrelError::invalid_key();
  return std::nullopt;
}

Key key_of(const Bytes& b) {
  Key k{};
  // The copy is bounded by b, not by k, so more than 32 bytes would write past the key.
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Key key_of(const crypto::Ed25519Seed& seed) {
  Key k{};
  std::copy(seed.data(), seed.data() + k.size(), k.begin());
  return k;
}

AmbrelError no_endpoint() {
  return AmbrelError::connect("this engine object has no peer endpoint");
}

Op<Core> bind_object(Bytes secret_key, endpoint::Role role) {
  if (auto bad = key_check(secret_key)) co_return *bad;
  auto pending = on_runtime(endpoint::create_endpoint(std::move(secret_key), role));
  auto core = co_await std::move(pending);
  co_return core;
}

boost::asio::awaitable<Result<pellok::EndpointConnection>> dial(Core core, pellok::EndpointAddr addr,
                                                                std::string_view alpn) {
  if (!core->network) co_return no_endpoint();
  auto connecting = core->network->endpoint.connect(std::move(addr), std::string(alpn));
  auto pending = runtime::within(kDialLimit, std::move(connecting));
  auto connected = co_await std::move(pending);
  // Two layers are unwrapped: an empty outer value means the time limit ran out, an inner error
  // that the connection itself failed.
  if (!connected) co_return AmbrelError::connect("timed out");
  if (!*connected) co_return AmbrelError::connect(connected->error().report());
  co_return std::move(**connected);
}

// Deliberately no coroutine: an awaitable's body starts only when awaited, whereas this close
// takes effect even if the caller drops the result.
boost::asio::awaitable<void> close_object(Core core) {
  if (!core->network) {
    core->close();
    return done();
  }
  return on_runtime(endpoint::close_endpoint(std::move(core)));
}

}  // namespace ambrel_core::operations
