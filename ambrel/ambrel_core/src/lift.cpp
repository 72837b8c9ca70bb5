/*
 * Turns argument buffers into C++ values. A lift checks the buffer record, takes it over in an
 * OwnedBuffer, reads it and builds the value before the release. Values other than plain text go
 * through top_level, which also refuses leftover bytes. LiftFailures gives the shared reader its
 * exceptions, and arg_lift_failed turns a LiftError into the failure that the call reports.
 */
#include "lift.hpp"

#include <algorithm>

#include "ambrel_core_values/value_reader.hpp"

namespace ambrel_core::ffi {
namespace {

// The engine's failures of the shared reader: fixed texts that carry the numbers.
struct LiftFailures {
  [[noreturn]] static void short_read(std::size_t remaining, std::size_t needed) {
    throw LiftError("not enough bytes remaining in buffer (" + std::to_string(remaining) + " < " +
                    std::to_string(needed) + ")");
  }
  [[noreturn]] static void negative_count(std::int32_t n) {
    throw LiftError("out of range integral type conversion attempted (negative count " + std::to_string(n) +
                    ")");
  }
  [[noreturn]] static void bad_tag(std::uint8_t) { throw LiftError("unexpected tag byte for Option"); }
};

using Lifter = ambrel_core_values::ValueReader<LiftFailures>;

template <class F>
auto top_level(EngineBuffer b, F read) {
  // The check comes before ownership, so a broken record is never released. From the next line on,
  // owned releases the buffer on a throw as well.
  if (auto bad = check_buffer(b)) throw BufferViolation(*bad);
  OwnedBuffer owned(b);
  Lifter l(owned.bytes());
  auto value = read(l);
  if (!l.empty()) {
    throw LiftError("junk data left in buffer after lifting (count: " + std::to_string(l.remaining()) + ")");
  }
  return value;
}

}  // namespace

Bytes lift_bytes(EngineBuffer b) {
  return top_level(b, [](Lifter& l) { return l.bytes(); });
}

std::string lift_text(EngineBuffer b) {
  if (auto bad = check_buffer(b)) throw BufferViolation(*bad);
  OwnedBuffer owned(b);
  const auto s = owned.bytes();
  return std::string(s.begin(), s.end());
}

Ports lift_ports(EngineBuffer b) {
  return top_level(b, [](Lifter& l) {
    // A count of 1000 with 6 bytes left reserves 3 entries, then fails at the fourth read.
    const auto n = l.count();
    Ports out;
    // Reserve no more than the bytes left can hold.
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), l.remaining() / 2));
    for (std::int32_t i = 0; i < n; ++i) out.push_back(l.u16());
    return out;
  });
}

std::optional<std::uint16_t> lift_optional_u16(EngineBuffer b) {
  return top_level(b, [](Lifter& l) -> std::optional<std::uint16_t> {
    if (!l.tag()) return std::nullopt;
    return l.u16();
  });
}

std::optional<std::uint64_t> lift_optional_u64(EngineBuffer b) {
  return top_level(b, [](Lifter& l) -> std::optional<std::uint64_t> {
    if (!l.tag()) return std::nullopt;
    return l.u64();
  });
}

std::vector<Bytes> lift_list_of_bytes(EngineBuffer b) {
  return top_level(b, [](Lifter& l) {
    // Nothing is reserved from n: the vector grows only as elements are really read.
    const auto n = l.count();
    std::vector<Bytes> out;
    for (std::int32_t i = 0; i < n; ++i) out.push_back(l.bytes());
    return out;
  });
}

CallFailure arg_lift_failed(std::string_view arg, const LiftError& e) {
  // No lift yields an AmbrelError, so every failed lift is an unexpected failure.
  return CallFailure::panic("Failed to convert arg '" + std::string(arg) + "':\n" + e.message);
}

// A broken record is left alone without a throw, since the call already has a failure to report.
void ArgLift::discard(EngineBuffer b) {
  if (!check_buffer(b)) release_buffer(b);
}

}  // namespace ambrel_core::ffi
