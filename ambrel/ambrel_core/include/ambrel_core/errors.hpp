// The engine's declared error and a small result type around it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "ambrel_core/records.hpp"

namespace ambrel_core {

/// The error every throwing engine operation reports. `kind` values are the
/// case indices at the engine boundary.
struct AmbrelError {
  enum class Kind : std::int32_t {
    InvalidKey = 1,
    Bind = 2,
    Connect = 3,
    Stream = 4,
    Socket = 5,
    Refused = 6,
    Publish = 7,
    MediaUnavailable = 8,
  };

  Kind kind = Kind::InvalidKey;
  std::string message;                               // Bind, Connect, Stream, Socket, Publish
  ControlRefusal refusal = ControlRefusal::invalid;  // Refused

  static AmbrelError invalid_key() { return {Kind::InvalidKey, {}, ControlRefusal::invalid}; }
  static AmbrelError bind(std::string m) { return {Kind::Bind, std::move(m), ControlRefusal::invalid}; }
  static AmbrelError connect(std::string m) { return {Kind::Connect, std::move(m), ControlRefusal::invalid}; }
  static AmbrelError stream(std::string m) { return {Kind::Stream, std::move(m), ControlRefusal::invalid}; }
  static AmbrelError socket(std::string m) { return {Kind::Socket, std::move(m), ControlRefusal::invalid}; }
  static AmbrelError refused(ControlRefusal r) { return {Kind::Refused, {}, r}; }
  static AmbrelError publish(std::string m) { return {Kind::Publish, std::move(m), ControlRefusal::invalid}; }
  static AmbrelError media_unavailable() { return {Kind::MediaUnavailable, {}, ControlRefusal::invalid}; }

  bool operator==(const AmbrelError& o) const;
  /// A short description for logs, e.g. `Stream("message too long")`.
  std::string describe() const;
};

/// A value or an AmbrelError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Result(AmbrelError error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const AmbrelError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, AmbrelError> v_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok() {
  return Unit{};
}

}  // namespace ambrel_core
