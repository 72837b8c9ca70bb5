/*
 * Turns the status of an engine call into a plain return, a C++ exception or a process stop, and
 * reads the optional and byte-string results. For a declared error, check_status passes the
 * buffer's bytes to a handler such as lift_ambrel_error and rethrows the exception it returns.
 */
#include "ambrel_core_bindings/call.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ambrel_core_bindings {
namespace {

using Kind = EngineInternalError::Kind;

// UTF-8 with each invalid sequence replaced, as texts inside buffers are read.
std::string panic_text(std::span<const std::uint8_t> bytes) {
  // The message arrives without a count, but the reader expects one, so it is written as a byte
  // string first: 5 bytes become a count of 5 and those bytes.
  EngineWriter w;
  w.bytes(bytes);
  return lift(w.data(), [](EngineReader& r) { return r.text(); });
}

}  // namespace

std::exception_ptr lift_ambrel_error(std::span<const std::uint8_t> bytes) {
  return std::make_exception_ptr(lift(bytes, read_ambrel_error));
}

void fatal_error(std::string_view message) {
  std::fprintf(stderr, "Fatal error: ambrel_core: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void check_failed_hand_over(EngineCallStatus& status) {
  std::string message = "the engine refused a buffer hand-over (status " + std::to_string(status.code) + ")";
  if (status.code == 2 && status.error_buf.data != nullptr) {
    // Read, not handed back: hand-overs are what failed.
    message += ": " + panic_text(view(status.error_buf));
  }
  fatal_error(message);
}

void check_status(EngineCallStatus& status, ErrorHandler handler) {
  // The cast sends negative codes to the default branch: -1 becomes 255.
  switch (static_cast<std::uint8_t>(status.code)) {
    case 0:
      return;
    case 1: {
      // Owned before the handler check, so the buffer goes back to the engine on either throw; the
      // handler must copy what it keeps.
      const OwnedBuffer error(status.error_buf);
      if (handler == nullptr) throw EngineInternalError(Kind::UnexpectedCallError);
      std::rethrow_exception(handler(error.bytes()));
    }
    case 2: {
      const OwnedBuffer error(status.error_buf);
      if (error.bytes().empty()) throw EngineInternalError(Kind::EnginePanic, std::string(kDefaultPanicMessage));
      throw EngineInternalError(Kind::EnginePanic, panic_text(error.bytes()));
    }
    case 3:
      fatal_error("Cancellation not supported yet");
    default:
      throw EngineInternalError(Kind::UnexpectedCallStatusCode);
  }
}

Bytes read_bytes(EngineReader& r) {
  return r.bytes();
}

std::optional<Bytes> read_optional_bytes(EngineReader& r) {
  if (!r.tag()) return std::nullopt;
  return r.bytes();
}

std::optional<SessionPath> read_optional_session_path(EngineReader& r) {
  if (!r.tag()) return std::nullopt;
  return read_session_path(r);
}

std::optional<HostEvent> read_optional_host_event(EngineReader& r) {
  if (!r.tag()) return std::nullopt;
  return read_host_event(r);
}

std::optional<std::vector<OpenSession>> read_optional_open_sessions(EngineReader& r) {
  if (!r.tag()) return std::nullopt;
  // A count of 0 gives an empty list, which differs from the nullopt of tag 0.
  const auto n = r.i32();
  if (n < 0) throw EngineInternalError(Kind::BufferOverflow);
  std::vector<OpenSession> out;
  for (std::int32_t i = 0; i < n; ++i) out.push_back(read_open_session(r));
  return out;
}

}  // namespace ambrel_core_bindings
