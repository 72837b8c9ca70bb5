// The engine's side of the C boundary: buffers, reading arguments out of them
// (lifting), writing results and errors into them (lowering), and the outcome
// of one call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrel_core/errors.hpp"
#include "ambrel_core/ffi.h"
#include "ambrel_core/records.hpp"

namespace ambrel_core::ffi {

/// A buffer the engine allocated and still owns; released on destruction
/// unless handed out with release().
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  explicit OwnedBuffer(EngineBuffer b) : b_(b) {}
  OwnedBuffer(OwnedBuffer&& o) noexcept : b_(o.release()) {}
  OwnedBuffer& operator=(OwnedBuffer&& o) noexcept;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer();
  EngineBuffer release();
  const EngineBuffer& get() const { return b_; }
  std::span<const std::uint8_t> bytes() const { return {b_.data, static_cast<std::size_t>(b_.length)}; }

 private:
  EngineBuffer b_{0, 0, nullptr};
};

/// A new engine buffer holding a copy of `bytes`; an empty one has a
/// placeholder data pointer.
EngineBuffer allocate_buffer(std::span<const std::uint8_t> bytes);
/// Releases a buffer that passed check_buffer.
void release_buffer(EngineBuffer b);
/// Why a buffer record is not one the engine made, or nothing when it is sound.
std::optional<std::string> check_buffer(const EngineBuffer& b);

/// A lift that failed; `message` is the fixed text of the failure.
struct LiftError {
  std::string message;
};
/// A buffer record that breaks the invariants: a programming error of the caller.
struct BufferViolation {
  std::string message;
};

/// Reads values at a position that starts at 0. Throws LiftError.
class Lifter {
 public:
  explicit Lifter(std::span<const std::uint8_t> bytes) : in_(bytes) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::int32_t i32();
  std::uint64_t u64();
  std::int64_t i64();
  std::int32_t count();
  Bytes bytes();
  std::string text();
  bool tag();
  std::vector<std::uint16_t> ports();
  /// Fails when bytes remain after the value.
  void finish() const;

 private:
  std::span<const std::uint8_t> take(std::size_t n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

/// Top-level lifts. Each takes the buffer over and releases it, whatever the
/// outcome; a buffer record that breaks the invariants throws BufferViolation
/// and is not released.
Bytes lift_bytes(EngineBuffer b);
std::string lift_text(EngineBuffer b);
Ports lift_ports(EngineBuffer b);
std::optional<std::uint16_t> lift_optional_u16(EngineBuffer b);
std::optional<std::uint64_t> lift_optional_u64(EngineBuffer b);
std::vector<Bytes> lift_list_of_bytes(EngineBuffer b);

/// Appends values with the boundary encoding.
class Lowerer {
 public:
  Lowerer& u8(std::uint8_t v);
  Lowerer& u16(std::uint16_t v);
  Lowerer& i32(std::int32_t v);
  Lowerer& u64(std::uint64_t v);
  Lowerer& i64(std::int64_t v);
  Lowerer& count(std::size_t n);  // throws std::length_error past the signed 32-bit range
  Lowerer& bytes(std::span<const std::uint8_t> b);
  Lowerer& text(std::string_view t);
  Lowerer& ports(const Ports& p);
  Lowerer& optional_u64(const std::optional<std::uint64_t>& v);
  const Bytes& data() const { return out_; }
  OwnedBuffer into_buffer() const;

 private:
  Bytes out_;
};

OwnedBuffer lower_error(const AmbrelError& e);
OwnedBuffer lower_bytes(std::span<const std::uint8_t> b);
OwnedBuffer lower_text(std::string_view t);  // a text by itself: its UTF-8 bytes only
OwnedBuffer lower_people(const AmbrelPeople& p);
OwnedBuffer lower_invite_details(const InviteDetails& d);
OwnedBuffer lower_redemption(const Redemption& r);
OwnedBuffer lower_media_session(const MediaSession& m);
OwnedBuffer lower_open_sessions(const std::optional<std::vector<OpenSession>>& s);
OwnedBuffer lower_optional_bytes(const std::optional<Bytes>& b);
OwnedBuffer lower_optional_session_path(const std::optional<SessionPath>& p);
OwnedBuffer lower_optional_host_event(const std::optional<HostEvent>& e);

/// A call that did not produce its value: code 1 (declared error) or 2
/// (unexpected failure) with its buffer.
struct Failure {
  std::int8_t code = 2;
  OwnedBuffer buffer;
  static Failure declared(const AmbrelError& e) { return {1, lower_error(e)}; }
  static Failure panic(std::string_view message) { return {2, lower_text(message)}; }
};

template <class Raw>
using Outcome = std::variant<Raw, Failure>;

/// Writes a failure into the caller's status record.
void write_status(EngineCallStatus* status, Failure f);

/// The failure of a lift, for an operation that declares AmbrelError or not.
Failure arg_lift_failed(std::string_view arg, const LiftError& e);

/// Lifts the arguments of one call in order; after the first failure the
/// remaining argument buffers are only released.
class ArgLift {
 public:
  template <class T, class F>
  std::optional<T> take(std::string_view name, EngineBuffer b, F lift) {
    if (failure_) {
      discard(b);
      return std::nullopt;
    }
    try {
      return lift(b);
    } catch (const LiftError& e) {
      failure_ = arg_lift_failed(name, e);
      return std::nullopt;
    }
  }
  bool ok() const { return !failure_.has_value(); }
  Failure take_failure() { return std::move(*failure_); }

 private:
  static void discard(EngineBuffer b);
  std::optional<Failure> failure_;
};

}  // namespace ambrel_core::ffi
