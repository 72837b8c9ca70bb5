#include "lift.hpp"

#include <algorithm>

#include "encoding/utf8.hpp"

namespace ambrel_core::ffi {
namespace {

[[noreturn]] void not_enough(std::size_t remaining, std::size_t needed) {
  throw LiftError("not enough bytes remaining in buffer (" + std::to_string(remaining) + " < " +
                  std::to_string(needed) + ")");
}

template <class T>
T checked(const encoding::Result<T>& r, std::size_t remaining, std::size_t needed) {
  if (!r) not_enough(remaining, needed);
  return *r;
}

template <class F>
auto top_level(EngineBuffer b, F read) {
  if (auto bad = check_buffer(b)) throw BufferViolation(*bad);
  OwnedBuffer owned(b);
  Lifter l(owned.bytes());
  auto value = read(l);
  l.finish();
  return value;
}

}  // namespace

std::uint8_t Lifter::u8() {
  return checked(in_.read_u8(), in_.remaining(), 1);
}

std::uint16_t Lifter::u16() {
  const auto left = in_.remaining();
  return checked(in_.read_u16(), left, 2);
}

std::int32_t Lifter::i32() {
  const auto left = in_.remaining();
  return static_cast<std::int32_t>(checked(in_.read_u32(), left, 4));
}

std::uint64_t Lifter::u64() {
  const auto left = in_.remaining();
  return checked(in_.read_u64(), left, 8);
}

std::int32_t Lifter::count() {
  const auto n = i32();
  if (n < 0)
    throw LiftError("out of range integral type conversion attempted (negative count " + std::to_string(n) +
                    ")");
  return n;
}

Bytes Lifter::bytes() {
  const auto n = static_cast<std::size_t>(count());
  // The bytes that are there, then the first one that is not.
  const auto present = std::min(n, in_.remaining());
  const auto s = *in_.read_bytes(present);
  if (present < n) not_enough(in_.remaining(), 1);
  return Bytes(s.begin(), s.end());
}

bool Lifter::tag() {
  switch (u8()) {
    case 0:
      return false;
    case 1:
      return true;
    default:
      throw LiftError("unexpected tag byte for Option");
  }
}

std::vector<std::uint16_t> Lifter::ports() {
  const auto n = count();
  std::vector<std::uint16_t> out;
  // Reserve no more than the bytes left can hold.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), in_.remaining() / 2));
  for (std::int32_t i = 0; i < n; ++i) out.push_back(u16());
  return out;
}

void Lifter::finish() const {
  if (!in_.empty()) {
    throw LiftError("junk data left in buffer after lifting (count: " + std::to_string(in_.remaining()) +
                    ")");
  }
}

Bytes lift_bytes(EngineBuffer b) {
  return top_level(b, [](Lifter& l) { return l.bytes(); });
}

std::string lift_text(EngineBuffer b) {
  if (auto bad = check_buffer(b)) throw BufferViolation(*bad);
  OwnedBuffer owned(b);
  auto s = owned.bytes();
  std::string text(s.begin(), s.end());
  if (!encoding::is_valid_utf8(text)) throw LiftError("invalid utf-8 sequence");
  return text;
}

Ports lift_ports(EngineBuffer b) {
  return top_level(b, [](Lifter& l) { return l.ports(); });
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

void ArgLift::discard(EngineBuffer b) {
  if (!check_buffer(b)) release_buffer(b);
}

}  // namespace ambrel_core::ffi
