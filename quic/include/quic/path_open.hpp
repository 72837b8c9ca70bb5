#pragma once
// The handle of a path being opened (Connection::open_path): its id at once, the outcome of its
// validation when polled or awaited. Like every handle of a connection, use it only on the
// endpoint's executor.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "diagnostics/result.hpp"
#include "quic/path.hpp"

namespace quic {

namespace detail {
class ConnectionCore;
struct OpenSlot;
}  // namespace detail

class PathOpen {
 public:
  PathId id() const { return id_; }
  // Empty while the validation runs; then its outcome.
  std::optional<diagnostics::Result<void, PathError>> poll() const;
  // Waits for the validation (bounded by the number of challenges a path gets).
  boost::asio::awaitable<diagnostics::Result<void, PathError>> wait() const;

 private:
  friend class Connection;
  PathOpen(PathId id, std::shared_ptr<detail::ConnectionCore> c, std::shared_ptr<detail::OpenSlot> s)
      : id_(id), c_(std::move(c)), slot_(std::move(s)) {}
  PathId id_;
  std::shared_ptr<detail::ConnectionCore> c_;
  std::shared_ptr<detail::OpenSlot> slot_;
};

}  // namespace quic
