/*
 * Writes the engine's results and errors into buffers for the other side of the engine boundary.
 * Lowerer's writing methods append to one output and return the same object, so a record is a
 * chain of calls ending in into_buffer. Lists and byte strings start with a signed 32-bit count,
 * optional values with a tag byte of 0 or 1. The order of calls is the format: no field names are
 * written, so the reading side must follow the same order.
 */
#include "lower.hpp"

#include <limits>
#include <stdexcept>

namespace ambrel_core::ffi {

Lowerer& Lowerer::u8(std::uint8_t v) {
  out_.write_u8(v);
  return *this;
}

Lowerer& Lowerer::u16(std::uint16_t v) {
  out_.write_u16(v);
  return *this;
}

Lowerer& Lowerer::i32(std::int32_t v) {
  // The bits are kept, so -1 goes out as 0xFFFFFFFF.
  out_.write_u32(static_cast<std::uint32_t>(v));
  return *this;
}

Lowerer& Lowerer::u64(std::uint64_t v) {
  out_.write_u64(v);
  return *this;
}

Lowerer& Lowerer::i64(std::int64_t v) {
  return u64(static_cast<std::uint64_t>(v));
}

Lowerer& Lowerer::count(std::size_t n) {
  // Counts travel as signed 32-bit numbers; 2147483648 would arrive negative, so it throws
  // instead.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("sequence too long to cross the engine boundary");
  }
  return i32(static_cast<std::int32_t>(n));
}

Lowerer& Lowerer::bytes(std::span<const std::uint8_t> b) {
  count(b.size());
  out_.write_bytes(b);
  return *this;
}

Lowerer& Lowerer::text(std::string_view t) {
  return bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
}

Lowerer& Lowerer::ports(const Ports& p) {
  // Ports 80 and 443 take 8 bytes: four for the count 2, then two for each port.
  count(p.size());
  for (auto v : p) u16(v);
  return *this;
}

Lowerer& Lowerer::optional_u64(const std::optional<std::uint64_t>& v) {
  if (!v) return u8(0);
  return u8(1).u64(*v);
}

OwnedBuffer Lowerer::into_buffer() const {
  return OwnedBuffer(allocate_buffer(out_.buffer()));
}

OwnedBuffer lower_error(const AmbrelError& e) {
  Lowerer l;
  // The number of the kind is the tag, so renumbering AmbrelErrc changes the format.
  l.i32(static_cast<std::int32_t>(e.kind));
  switch (e.kind) {
    case AmbrelErrc::InvalidKey:
    case AmbrelErrc::MediaUnavailable:
      break;
    case AmbrelErrc::Refused:
      l.i32(static_cast<std::int32_t>(e.refusal));
      break;
    default:
      // Kinds not named above carry their message; a new kind with other content needs its own
      // case.
      l.text(e.message);
      break;
  }
  return l.into_buffer();
}

OwnedBuffer lower_bytes(std::span<const std::uint8_t> b) {
  return Lowerer().bytes(b).into_buffer();
}

OwnedBuffer lower_text(std::string_view t) {
  // No count in front: a top-level text is the whole buffer, as lift_text reads it.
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

OwnedBuffer lower_open_sessions(const std::optional<std::vector<OpenSession>>& s) {
  Lowerer l;
  // Absent is the single byte 0; an empty list is tag 1 and a count of 0, five bytes.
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
    // The event tags 1 and 2 are fixed here by hand; std::get throws if the event holds neither
    // alternative.
    l.i32(2).i64(std::get<ClockJumped>(*e).seconds);
  }
  return l.into_buffer();
}

OwnedBuffer lower_host_reach(const HostReach& r) {
  Lowerer l;
  // Relay first, then discovery, each with its own tag, so one can be absent without the other.
  for (const auto* text : {&r.relay, &r.discovery}) {
    if (*text) {
      l.u8(1).text(**text);
    } else {
      l.u8(0);
    }
  }
  return l.into_buffer();
}

}  // namespace ambrel_core::ffi
