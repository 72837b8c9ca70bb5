#pragma once
// Errors of the QUIC transport: a fixed set of kinds with English messages, and a small
// result type for operations that can fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quic {

enum class ErrorKind : std::uint8_t {
  InvalidArgument,
  EndpointClosed,
  Socket,
  Tls,
  PeerRejected,
  AlpnMismatch,
  Refused,
  VersionMismatch,
  TransportError,
  ApplicationClosed,
  LocallyClosed,
  TimedOut,
  Reset,
  StreamReset,
  StreamStopped,
  StreamClosed,
  FinishedEarly,
  DatagramTooLarge,
  DatagramsUnsupported,
  Internal,
};

// The fixed English text of an error kind.
std::string_view message(ErrorKind kind);

// An error: its kind, an optional detail, and for closes and stream resets the code and
// reason the peer (or this side) gave.
struct Error {
  Error() = default;
  Error(ErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}

  ErrorKind kind = ErrorKind::Internal;
  std::string detail;
  std::uint64_t code = 0;
  std::string reason;

  // "kind message: detail" style text for logs and users.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

}  // namespace quic
