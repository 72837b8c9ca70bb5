/*
 * Carries values across the engine boundary as byte buffers. Lifting checks a buffer, takes
 * ownership of it and reads big-endian fields through a bounds-checked cursor; lowering collects
 * fields in the same format and copies them into a newly allocated block. Counts are signed 32-bit
 * numbers, and an optional value is a tag byte, 0 or 1, with the payload after a 1. Inconsistent
 * buffer sizes throw BufferViolation, while unreadable content throws LiftError.
 */
#include "ambrel_core/boundary.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ambrel_core::ffi {
namespace {

// Data pointer of empty buffers: never read, never freed.
std::uint8_t empty_placeholder = 0;

// The check comes before ownership, so a buffer with inconsistent fields is never passed to free.
// Once owned, the buffer is freed whether read returns or throws, so the value must hold copies
// and not views into it.
template <class F>
auto top_level(EngineBuffer b, F read) {
  if (auto bad = check_buffer(b)) throw BufferViolation{*bad};
  OwnedBuffer owned(b);
  Lifter l(owned.bytes());
  auto value = read(l);
  // Leftover bytes are an error: an optional with tag 0 and one stray byte after it throws.
  l.finish();
  return value;
}

}  // namespace

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& o) noexcept {
  // Without this test a self-move would free the block and then store its dangling pointer again.
  if (this != &o) {
    release_buffer(b_);
    b_ = o.release();
  }
  return *this;
}

OwnedBuffer::~OwnedBuffer() {
  release_buffer(b_);
}

EngineBuffer OwnedBuffer::release() {
  EngineBuffer out = b_;
  // Zeroed so that the destructor finds nothing to free once the caller owns the block.
  b_ = {0, 0, nullptr};
  return out;
}

EngineBuffer allocate_buffer(std::span<const std::uint8_t> bytes) {
  // Empty data gets a non-null pointer with capacity 0, which release_buffer leaves alone.
  if (bytes.empty()) return {0, 0, &empty_placeholder};
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  return {bytes.size(), bytes.size(), data};
}

void release_buffer(EngineBuffer b) {
  // Capacity decides, not length: a block with capacity 16 and length 0 is still freed. The memory
  // must come from malloc, as in allocate_buffer.
  if (b.capacity > 0 && b.data != nullptr && b.data != &empty_placeholder) std::free(b.data);
}

std::optional<std::string> check_buffer(const EngineBuffer& b) {
  if (b.length > b.capacity) return "buffer length exceeds its capacity";
  if (b.data == nullptr && (b.capacity != 0 || b.length != 0))
    return "buffer with null data and non-zero size";
  return std::nullopt;
}

std::span<const std::uint8_t> Lifter::take(std::size_t n) {
  const std::size_t left = in_.size() - pos_;
  // Comparing n with the bytes left avoids the overflow that pos_ + n could have. The cursor moves
  // only on success, so it never passes the end and the subtraction cannot wrap.
  if (left < n) {
    throw LiftError{"not enough bytes remaining in buffer (" + std::to_string(left) + " < " +
                    std::to_string(n) + ")"};
  }
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::uint8_t Lifter::u8() {
  return take(1)[0];
}

std::uint16_t Lifter::u16() {
  auto s = take(2);
  // Bytes 0x1F 0x90 give 0x1F00 | 0x90, which is 8080.
  return static_cast<std::uint16_t>((s[0] << 8) | s[1]);
}

std::uint64_t Lifter::u64() {
  auto s = take(8);
  std::uint64_t v = 0;
  for (auto b : s) v = (v << 8) | b;
  return v;
}

std::int32_t Lifter::i32() {
  auto s = take(4);
  // Built unsigned so that shifting into the top bit is well defined; FF FF FF FF becomes -1 in
  // the final cast.
  std::uint32_t v = 0;
  for (auto b : s) v = (v << 8) | b;
  return static_cast<std::int32_t>(v);
}

std::int64_t Lifter::i64() {
  return static_cast<std::int64_t>(u64());
}

std::int32_t Lifter::count() {
  const auto n = i32();
  // Refused here because callers cast the count to size_t, where -1 would turn into a huge length.
  if (n < 0)
    throw LiftError{"out of range integral type conversion attempted (negative count " + std::to_string(n) +
                    ")"};
  return n;
}

Bytes Lifter::bytes() {
  const auto n = count();
  auto s = take(static_cast<std::size_t>(n));
  return Bytes(s.begin(), s.end());
}

std::string Lifter::text() {
  const auto n = count();
  auto s = take(static_cast<std::size_t>(n));
  return std::string(s.begin(), s.end());
}

bool Lifter::tag() {
  switch (u8()) {
    case 0:
      return false;
    case 1:
      return true;
    default:
      throw LiftError{"unexpected tag byte for Option"};
  }
}

std::vector<std::uint16_t> Lifter::ports() {
  const auto n = count();
  std::vector<std::uint16_t> out;
  // Reserve no more than the bytes left can hold.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), (in_.size() - pos_) / 2));
  // A count larger than the data ends in a LiftError: with count 1000 and 4 bytes left, room for 2
  // is reserved, two ports are read and the third u16 throws.
  for (std::int32_t i = 0; i < n; ++i) out.push_back(u16());
  return out;
}

void Lifter::finish() const {
  if (pos_ < in_.size()) {
    throw LiftError{"junk data left in buffer after lifting (count: " + std::to_string(in_.size() - pos_) +
                    ")"};
  }
}

Bytes lift_bytes(EngineBuffer b) {
  return top_level(b, [](Lifter& l) { return l.bytes(); });
}

// The whole buffer is the text, with no count in front, unlike Lifter::text. lower_text writes
// this same bare form.
std::string lift_text(EngineBuffer b) {
  if (auto bad = check_buffer(b)) throw BufferViolation{*bad};
  OwnedBuffer owned(b);
  auto s = owned.bytes();
  return std::string(s.begin(), s.end());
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
    // Nothing is reserved from the unverified count. Each element needs at least its own 4-byte
    // count, so an excessive number runs out of bytes and throws.
    for (std::int32_t i = 0; i < n; ++i) out.push_back(l.bytes());
    return out;
  });
}

Lowerer& Lowerer::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}

Lowerer& Lowerer::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
  return *this;
}

Lowerer& Lowerer::i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // Highest byte first, so 258 is written as 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(u >> s));
  return *this;
}

Lowerer& Lowerer::u64(std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  return *this;
}

Lowerer& Lowerer::i64(std::int64_t v) {
  return u64(static_cast<std::uint64_t>(v));
}

Lowerer& Lowerer::count(std::size_t n) {
  // The count field is signed, so 2147483647 is the largest length; a larger one would be written
  // as a wrong or negative count.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("sequence too long to cross the engine boundary");
  }
  return i32(static_cast<std::int32_t>(n));
}

Lowerer& Lowerer::bytes(std::span<const std::uint8_t> b) {
  count(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

Lowerer& Lowerer::text(std::string_view t) {
  count(t.size());
  out_.insert(out_.end(), t.begin(), t.end());
  return *this;
}

Lowerer& Lowerer::ports(const Ports& p) {
  count(p.size());
  for (auto v : p) u16(v);
  return *this;
}

Lowerer& Lowerer::optional_u64(const std::optional<std::uint64_t>& v) {
  if (!v) return u8(0);
  return u8(1).u64(*v);
}

OwnedBuffer Lowerer::into_buffer() const {
  return OwnedBuffer(allocate_buffer(out_));
}

OwnedBuffer lower_error(const AmbrelError& e) {
  Lowerer l;
  // The enumerator's number is part of the format and decides what follows: nothing for the first
  // two kinds below, a refusal number for Refused, a message for the rest.
  l.i32(static_cast<std::int32_t>(e.kind));
  switch (e.kind) {
    case AmbrelError::Kind::InvalidKey:
    case AmbrelError::Kind::MediaUnavailable:
      break;
    case AmbrelError::Kind::Refused:
      l.i32(static_cast<std::int32_t>(e.refusal));
      break;
    default:
      l.text(e.message);
      break;
  }
  return l.into_buffer();
}

OwnedBuffer lower_bytes(std::span<const std::uint8_t> b) {
  return Lowerer().bytes(b).into_buffer();
}

OwnedBuffer lower_text(std::string_view t) {
  return OwnedBuffer(allocate_buffer({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}));
}

OwnedBuffer lower_people(const AmbrelPeople& p) {
  Lowerer l;
  l.count(p.guests.size());
  for (const auto& g : p.guests) {
    l.bytes(g.group_key)
        .text(g.name)
        .ports(g.ports)
        .optional_u64(g.access_until)
        .optional_u64(g.last_connected);
  }
  l.count(p.invites.size());
  // redeem_until is a plain number without a tag byte, unlike the guests' optional times.
  for (const auto& i : p.invites) l.bytes(i.id).ports(i.ports).u64(i.redeem_until);
  return l.into_buffer();
}

OwnedBuffer lower_invite_details(const InviteDetails& d) {
  return Lowerer().text(d.host_name).ports(d.ports).optional_u64(d.access_until).into_buffer();
}

OwnedBuffer lower_redemption(const Redemption& r) {
  return Lowerer().ports(r.ports).optional_u64(r.access_until).into_buffer();
}

OwnedBuffer lower_media_session(const MediaSession& m) {
  Lowerer l;
  l.i32(m.stream).count(m.flows.size());
  for (auto f : m.flows) l.i32(f);
  return l.into_buffer();
}

// Absence exists on two levels, the list and each guest name. An absent list is the single byte
// 00, while an empty one is 01 followed by a zero count, five bytes in all.
OwnedBuffer lower_open_sessions(const std::optional<std::vector<OpenSession>>& s) {
  Lowerer l;
  if (!s) return l.u8(0).into_buffer();
  l.u8(1).count(s->size());
  for (const auto& o : *s) {
    if (o.guest) {
      l.u8(1).text(*o.guest);
    } else {
      l.u8(0);
    }
    l.u16(o.port);
  }
  return l.into_buffer();
}

OwnedBuffer lower_optional_bytes(const std::optional<Bytes>& b) {
  Lowerer l;
  if (!b) return l.u8(0).into_buffer();
  return l.u8(1).bytes(*b).into_buffer();
}

OwnedBuffer lower_optional_session_path(const std::optional<SessionPath>& p) {
  Lowerer l;
  if (!p) return l.u8(0).into_buffer();
  return l.u8(1).i32(static_cast<std::int32_t>(*p)).into_buffer();
}

OwnedBuffer lower_optional_host_event(const std::optional<HostEvent>& e) {
  Lowerer l;
  if (!e) return l.u8(0).into_buffer();
  l.u8(1);
  if (const auto* opened = std::get_if<SessionOpened>(&*e)) {
    l.i32(1).bytes(opened->group_key).u16(opened->port);
  } else {
    // Whatever is not SessionOpened is taken as ClockJumped; std::get throws if the variant holds
    // anything else. The numbers 1 and 2 tell the reader which fields follow.
    l.i32(2).i64(std::get<ClockJumped>(*e).seconds);
  }
  return l.into_buffer();
}

void write_status(EngineCallStatus* status, Failure f) {
  // Without a status to fill, the failure is dropped together with its buffer.
  if (status == nullptr) return;
  status->code = f.code;
  // release() hands the bytes to the status; otherwise destroying f would free memory that the
  // status still points to.
  status->error_buf = f.buffer.release();
}

Failure arg_lift_failed(std::string_view arg, const LiftError& e) {
  // No lift yields an AmbrelError, so every failed lift is an unexpected failure.
  return Failure::panic("Failed to convert arg '" + std::string(arg) + "':\n" + e.message);
}

void ArgLift::discard(EngineBuffer b) {
  // A buffer that fails the check is left unfreed, as in top_level, since its pointer and sizes
  // contradict each other.
  if (!check_buffer(b)) release_buffer(b);
}

}  // namespace ambrel_core::ffi
