// What the operations share: running a step on the engine runtime, the check
// of a key argument, dialling the host and bounding an exchange with it, and
// closing an object. Called from the operations' bodies only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "endpoint.hpp"
#include "operations.hpp"
#include "pellok/endpoint.hpp"
#include "runtime.hpp"
#include "runtime/until.hpp"

namespace ambrel_core::operations {

/// A dial (handshake included) may take this long: then Connect "timed out".
inline constexpr runtime::Duration kDialLimit = std::chrono::seconds(30);
/// The rest of one exchange with the host: then Stream "timed out".
inline constexpr runtime::Duration kExchangeLimit = std::chrono::seconds(15);

// Runs `op` as a task on the engine runtime and waits for it; rethrows its failure. The one
// spawn for every value type.
boost::asio::awaitable<void> on_runtime(boost::asio::awaitable<void> op);

namespace detail {

// Awaits `op` and keeps its value in `out`.
template <class T>
boost::asio::awaitable<void> keep_value(boost::asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

}  // namespace detail

// Runs `op` as a task on the engine runtime and waits for its result.
template <class T>
boost::asio::awaitable<T> on_runtime(boost::asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  auto pending = on_runtime(detail::keep_value<T>(std::move(op), out));
  co_await std::move(pending);
  co_return std::move(**out);
}

// "invalid key" unless `b` holds the 32 bytes of a key.
std::optional<AmbrelError> key_check(const Bytes& b);
// `b` as a key; key_check has passed it.
Key key_of(const Bytes& b);
Key key_of(const crypto::Ed25519Seed& seed);

// An engine object made without an endpoint fails where it would dial, at once.
AmbrelError no_endpoint();

// The core of a new client or host object with an endpoint of `role`.
Op<Core> bind_object(Bytes secret_key, endpoint::Role role);

// Dials `addr` with `alpn` through the core's endpoint, for at most kDialLimit.
boost::asio::awaitable<Result<pellok::EndpointConnection>> dial(Core core, pellok::EndpointAddr addr,
                                                                std::string_view alpn);

// `op`, for at most kExchangeLimit.
template <class T>
boost::asio::awaitable<Result<T>> within_exchange_limit(boost::asio::awaitable<Result<T>> op) {
  auto pending = runtime::within(kExchangeLimit, std::move(op));
  auto done = co_await std::move(pending);
  if (!done) co_return AmbrelError::stream("timed out");
  co_return std::move(*done);
}

// Closes a client's or a host's object; one without an endpoint is closed when the call is made.
boost::asio::awaitable<void> close_object(Core core);

}  // namespace ambrel_core::operations
