/*
 * Turns control requests and answers into message bodies and back, and puts a length in front of a
 * body for the stream. An encode function visits the variant with a writer that emits a tag and
 * then the fields; the matching decode function reads the tag, picks the case and fills the
 * fields. Nothing in the bytes names a field, so reader and writer must handle the same fields in
 * the same order. Malformed is thrown inside the readers and becomes an empty result in the decode
 * functions.
 */
#include "control_messages.hpp"

namespace ambrel_core::control {
namespace {

using wire::Malformed;
using wire::MessageReader;
using wire::MessageWriter;

constexpr std::size_t kListCap = 1u << 20;  // bytes reserved for one list at most

void write_details(MessageWriter& w, const InviteDetails& d) {
  w.text(d.host_name);
  w.ports(d.ports);
  w.optional_u64(d.access_until);
}

// Has an overload for each alternative of both ControlRequest and OwnerRequest, so one visitor can
// also write the owner request nested in an Owner.
struct RequestWriter {
  MessageWriter& w;
  void operator()(const Inspect& r) {
    w.varint(Inspect::kTag);
    w.key(r.code_secret);
  }
  void operator()(const Redeem& r) {
    w.varint(Redeem::kTag);
    w.key(r.code_secret);
    w.key(r.group_key);
    w.bytes(r.proof);
    w.text(r.name);
  }
  void operator()(const Owner& r) {
    w.varint(Owner::kTag);
    w.key(r.owner_key);
    w.bytes(r.proof);
    // Writes the inner tag and fields straight after the proof. Inner tags reuse outer numbers and
    // only the position tells them apart: an Owner holding a PeopleRequest is 2, key, proof, 1.
    std::visit(*this, r.request);
  }
  void operator()(const Retire& r) {
    w.varint(Retire::kTag);
    w.bytes(r.statement);
  }
  void operator()(const CreateInvite& r) {
    w.varint(CreateInvite::kTag);
    w.key(r.invite_secret);
    w.key(r.lookup_key);
    w.ports(r.ports);
    w.optional_u64(r.access_for);
  }
  void operator()(const PeopleRequest&) { w.varint(PeopleRequest::kTag); }
  void operator()(const RemoveGuest& r) {
    w.varint(RemoveGuest::kTag);
    w.key(r.guest_key);
  }
  void operator()(const RemoveInvite& r) {
    w.varint(RemoveInvite::kTag);
    w.key(r.invite_id);
  }
};

// The tags are literal numbers here and in read_answer, so the two must change together;
// reordering the variant's alternatives does not alter them.
struct AnswerWriter {
  MessageWriter& w;
  void operator()(const InviteDetails& d) {
    w.varint(0);
    write_details(w, d);
  }
  void operator()(const Redemption& r) {
    w.varint(1);
    w.ports(r.ports);
    w.optional_u64(r.access_until);
  }
  void operator()(const Done&) { w.varint(2); }
  void operator()(const AmbrelPeople& p) {
    w.varint(3);
    w.varint(p.guests.size());
    for (const auto& g : p.guests) {
      w.bytes(g.group_key);
      w.text(g.name);
      w.ports(g.ports);
      w.optional_u64(g.access_until);
      w.optional_u64(g.last_connected);
    }
    w.varint(p.invites.size());
    for (const auto& i : p.invites) {
      w.bytes(i.id);
      w.ports(i.ports);
      w.varint(i.redeem_until);
    }
  }
  void operator()(const ControlRefusal& r) {
    w.varint(4);
    // Refusals travel counted from 0 while the enum's values count from 1: value 3 is sent as 2,
    // and read_answer adds the 1 back.
    w.varint(static_cast<std::uint32_t>(r) - 1);
  }
};

OwnerRequest read_owner_request(MessageReader& r) {
  switch (r.u32()) {
    case CreateInvite::kTag: {
      CreateInvite c;
      c.invite_secret = r.key();
      c.lookup_key = r.key();
      c.ports = r.ports();
      c.access_for = r.optional_u64();
      return c;
    }
    case PeopleRequest::kTag:
      return PeopleRequest{};
    case RemoveGuest::kTag:
      return RemoveGuest{r.key()};
    case RemoveInvite::kTag:
      return RemoveInvite{r.key()};
    default:
      throw Malformed{};
  }
}

ControlRequest read_request(MessageReader& r) {
  switch (r.u32()) {
    case Inspect::kTag:
      return Inspect{r.key()};
    case Redeem::kTag: {
      Redeem m;
      m.code_secret = r.key();
      m.group_key = r.key();
      m.proof = r.bytes();
      m.name = r.text();
      return m;
    }
    case Owner::kTag: {
      Owner m;
      m.owner_key = r.key();
      m.proof = r.bytes();
      m.request = read_owner_request(r);
      return m;
    }
    case Retire::kTag:
      return Retire{r.bytes()};
    default:
      throw Malformed{};
  }
}

ControlAnswer read_answer(MessageReader& r) {
  switch (r.u32()) {
    case 0: {
      InviteDetails d;
      d.host_name = r.text();
      d.ports = r.ports();
      d.access_until = r.optional_u64();
      return d;
    }
    case 1: {
      Redemption m;
      m.ports = r.ports();
      m.access_until = r.optional_u64();
      return m;
    }
    case 2:
      return Done{};
    case 3: {
      AmbrelPeople p;
      // The count is only the sender's claim. It sizes the reservation through reserve_hint, and
      // the list itself grows by one person at a time as each is read.
      const auto guests = r.u64();
      // A person takes at least 5 bytes, a pending invite at least 3.
      p.guests.reserve(r.reserve_hint(guests, 5, kListCap / sizeof(AmbrelPerson)));
      for (std::uint64_t i = 0; i < guests; ++i) {
        AmbrelPerson g;
        g.group_key = r.bytes();
        g.name = r.text();
        g.ports = r.ports();
        g.access_until = r.optional_u64();
        g.last_connected = r.optional_u64();
        p.guests.push_back(std::move(g));
      }
      const auto invites = r.u64();
      p.invites.reserve(r.reserve_hint(invites, 3, kListCap / sizeof(AmbrelPendingInvite)));
      for (std::uint64_t i = 0; i < invites; ++i) {
        AmbrelPendingInvite inv;
        inv.id = r.bytes();
        inv.ports = r.ports();
        inv.redeem_until = r.u64();
        p.invites.push_back(std::move(inv));
      }
      return p;
    }
    case 4: {
      const auto index = r.u32();
      // Indexes 0 to 4 give the enum values 1 to 5; anything larger is rejected before the cast.
      if (index > 4) throw Malformed{};
      return static_cast<ControlRefusal>(index + 1);
    }
    default:
      throw Malformed{};
  }
}

}  // namespace

Bytes encode(const ControlRequest& request) {
  MessageWriter w;
  std::visit(RequestWriter{w}, request);
  return w.take();
}

Bytes encode(const ControlAnswer& answer) {
  MessageWriter w;
  std::visit(AnswerWriter{w}, answer);
  return w.take();
}

std::optional<ControlRequest> decode_request(std::span<const std::uint8_t> body) {
  try {
    MessageReader r(body);
    return read_request(r);
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

std::optional<ControlAnswer> decode_answer(std::span<const std::uint8_t> body) {
  try {
    MessageReader r(body);
    return read_answer(r);
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

Result<Bytes> frame(const Bytes& body, std::size_t limit) {
  // 65535 is the largest length two bytes can hold, so the first test applies whatever limit the
  // caller passes.
  if (body.size() >= 65536 || body.size() > limit) return AmbrelError::stream("message too long");
  Bytes out;
  out.reserve(body.size() + 2);
  // High byte first: a body of 300 bytes begins with 1 and 44, since 300 = 1 * 256 + 44. An empty
  // body gives a frame of two zero bytes.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size() & 0xff));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace ambrel_core::control
