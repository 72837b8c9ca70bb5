/*
 * Lets a caller poll or await the outcome of one path opening, read from a shared slot.
 */
#include "quic/path_open.hpp"

#include "connection_core.hpp"

namespace quic {

std::optional<diagnostics::Result<void, PathError>> PathOpen::poll() const {
  if (!slot_) return diagnostics::Result<void, PathError>(PathError::ConnectionClosed);
  return slot_->outcome;
}

boost::asio::awaitable<diagnostics::Result<void, PathError>> PathOpen::wait() const {
  auto c = c_;
  auto slot = slot_;
  if (!slot) co_return PathError::ConnectionClosed;
  // The predicate is tested again on wake-ups, as other changes signal too.
  co_await c->changed().wait_until([&] { return slot->outcome.has_value(); });
  co_return *slot->outcome;
}

}  // namespace quic
