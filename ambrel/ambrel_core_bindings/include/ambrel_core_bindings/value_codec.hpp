// The codec of the values that cross the engine boundary, as the application reads and writes them.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrel_core_records/records.hpp"
#include "ambrel_core_values/value_reader.hpp"
#include "encoding/binary.hpp"

namespace ambrel_core_bindings {

using Bytes = std::vector<std::uint8_t>;

/// Failures of reading engine values and of the call protocol.
class EngineInternalError : public std::exception {
 public:
  enum class Kind {
    BufferOverflow,            ///< a read would pass the end of the buffer
    IncompleteData,            ///< bytes remain after a top-level lift
    UnexpectedOptionalTag,     ///< an optional's tag byte is neither 0 nor 1
    UnexpectedEnumCase,        ///< an enumeration index matches no case
    UnexpectedNullPointer,     ///< (no operation raises it)
    UnexpectedCallStatusCode,  ///< a call status code above 3
    UnexpectedCallError,       ///< status 1 on a call that declares no error
    UnexpectedStaleHandle,     ///< a handle that is not in the handle map
    EnginePanic,               ///< status 2; carries the engine's message
  };
  explicit EngineInternalError(Kind k, std::string panic_message = {});
  Kind kind() const { return kind_; }
  /// The error's description.
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const EngineInternalError& o) const {
    return kind_ == o.kind_ && description_ == o.description_;
  }

 private:
  Kind kind_;
  std::string description_;
};

/// The application's failures of the boundary's reader: a read past the end
/// and a negative count are BufferOverflow, a tag byte other than 0 or 1 is
/// UnexpectedOptionalTag.
struct EngineReadFailures {
  [[noreturn]] static void short_read(std::size_t remaining, std::size_t needed);
  [[noreturn]] static void negative_count(std::int32_t count);
  [[noreturn]] static void bad_tag(std::uint8_t tag);
};

/// Reads engine values in place, at an offset that only grows: the reader the
/// engine reads its arguments with, given the application's failures (a
/// fixed-width read past the end is BufferOverflow and moves nothing).
class EngineReader : public ambrel_core_values::ValueReader<EngineReadFailures> {
 public:
  using ValueReader::ValueReader;
  /// UTF-8 with each invalid sequence replaced by U+FFFD; never fails on content.
  std::string text();
  bool has_remaining() const { return !empty(); }
};

/// Appends engine values.
class EngineWriter {
 public:
  void ports(const std::vector<std::uint16_t>& ports);
  void optional_u64(const std::optional<std::uint64_t>& v);
  void optional_u16(const std::optional<std::uint16_t>& v);
  /// A byte string: its count, then the bytes.
  void bytes(std::span<const std::uint8_t> b);
  /// A list of byte strings.
  void byte_strings(const std::vector<Bytes>& list);
  const Bytes& data() const { return out_.buffer(); }

 private:
  encoding::Writer out_;
};

// The records the engine hands over, declared once for both sides of the boundary.
using ambrel_core_records::ControlRefusal;
using ambrel_core_records::InviteDetails;
using ambrel_core_records::Redemption;
using ambrel_core_records::AmbrelPerson;
using ambrel_core_records::AmbrelPendingInvite;
using ambrel_core_records::AmbrelPeople;
using ambrel_core_records::OpenSession;
using ambrel_core_records::MediaSession;
using ambrel_core_records::SessionPath;
using ambrel_core_records::SessionOpened;
using ambrel_core_records::ClockJumped;
using ambrel_core_records::HostEvent;
using ambrel_core_records::HostReach;

/// The error every throwing engine operation raises.
class AmbrelError : public std::exception {
 public:
  enum class Case { InvalidKey = 1, Bind, Connect, Stream, Socket, Refused, Publish, MediaUnavailable };
  static AmbrelError with_message(Case c, std::string message);
  static AmbrelError refused(ControlRefusal r);
  static AmbrelError plain(Case c);  // InvalidKey, MediaUnavailable

  Case kind() const { return case_; }
  const std::string& message() const { return message_; }
  ControlRefusal refusal() const { return refusal_; }
  /// The debug text, e.g. AmbrelCoreBindings.AmbrelError.Publish(message: "timed out").
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const AmbrelError& o) const;
  std::size_t hash() const;

 private:
  AmbrelError(Case c, std::string m, ControlRefusal r);
  Case case_;
  std::string message_;
  ControlRefusal refusal_;
  std::string description_;
};

/// The qualified name of a refusal, e.g. AmbrelCoreBindings.ControlRefusal.rateLimited.
std::string describe(ControlRefusal r);

// Readers: each consumes exactly its encoded fields.
InviteDetails read_invite_details(EngineReader& r);
AmbrelPendingInvite read_pending_invite(EngineReader& r);
AmbrelPerson read_person(EngineReader& r);
AmbrelPeople read_people(EngineReader& r);
MediaSession read_media_session(EngineReader& r);
OpenSession read_open_session(EngineReader& r);
Redemption read_redemption(EngineReader& r);
ControlRefusal read_control_refusal(EngineReader& r);
SessionPath read_session_path(EngineReader& r);
HostEvent read_host_event(EngineReader& r);
HostReach read_host_reach(EngineReader& r);
AmbrelError read_ambrel_error(EngineReader& r);

/// Top-level lift: reads one value and fails with IncompleteData when bytes remain.
template <class F>
auto lift(std::span<const std::uint8_t> bytes, F read) {
  EngineReader r(bytes);
  auto value = read(r);
  if (r.has_remaining()) throw EngineInternalError(EngineInternalError::Kind::IncompleteData);
  return value;
}

}  // namespace ambrel_core_bindings
