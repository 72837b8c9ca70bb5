/*
 * Encodes arguments for the engine, decodes its results and defines the errors both sides share.
 * Numbers are big-endian, lists and byte strings start with a 32-bit count, and optionals start
 * with a tag byte. The read_ functions take fields from one EngineReader in sequence, so the order
 * of their statements is the wire format and must match the engine's. Malformed input throws
 * EngineInternalError, whereas a well-formed error record becomes an AmbrelError value.
 */
#include "ambrel_core_bindings/value_codec.hpp"

#include <functional>
#include <string_view>

#include "encoding/hex_digit.hpp"
#include "encoding/text.hpp"
#include "encoding/utf8.hpp"

namespace ambrel_core_bindings {
namespace {

using Kind = EngineInternalError::Kind;

// Only EnginePanic uses the panic text; the other kinds ignore it and have fixed wording.
std::string internal_description(Kind k, std::string panic) {
  switch (k) {
    case Kind::BufferOverflow:
      return "Reading the requested value would read past the end of the buffer";
    case Kind::IncompleteData:
      return "The buffer still has data after lifting its containing value";
    case Kind::UnexpectedOptionalTag:
      return "Unexpected optional tag; should be 0 or 1";
    case Kind::UnexpectedEnumCase:
      return "Raw enum value doesn't match any cases";
    case Kind::UnexpectedNullPointer:
      return "Raw pointer value was null";
    case Kind::UnexpectedCallStatusCode:
      return "Unexpected call status code from the engine";
    case Kind::UnexpectedCallError:
      return "CALL_ERROR but no errorClass specified";
    case Kind::UnexpectedStaleHandle:
      return "The object in the handle map has been dropped already";
    case Kind::EnginePanic:
      return panic;
  }
  return {};
}

// Decodes UTF-8, replacing each invalid sequence by U+FFFD.
std::string repair_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  // Only a starting size: a replaced byte grows from one byte to three.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (const auto ch = encoding::decode_utf8_next(s, i)) {
      out.append(s.substr(i, ch->len));
      i += ch->len;
    } else {
      encoding::append_utf8(out, 0xfffd);
      // Advances one byte, not a whole sequence, so decoding can pick up again at the next valid
      // character: 78 ff 79 becomes 78 ef bf bd 79.
      ++i;
    }
  }
  return out;
}

// A text in its debug form: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned matters: as a signed char, a UTF-8 byte from 0x80 up would be negative and pass the
  // control character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(encoding::hex_digit(c >> 4));
          out.push_back(encoding::hex_digit(c));
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Indexed by case number minus one, so the order must follow the enum: Connect is number 3 and
// sits at index 2.
constexpr const char* kErrorCases[] = {"InvalidKey", "Bind",    "Connect", "Stream",
                                       "Socket",     "Refused", "Publish", "MediaUnavailable"};

// Reads a count and then that many elements. Nothing is reserved from the count, so a huge count
// in a short buffer fails at the first missing element instead of allocating for it.
template <class T>
std::vector<T> read_list(EngineReader& r, T (*read)(EngineReader&)) {
  const auto n = r.count();
  std::vector<T> out;
  for (std::int32_t i = 0; i < n; ++i) out.push_back(read(r));
  return out;
}

// Plain function around the member, because read_list takes a function pointer.
std::uint16_t read_u16(EngineReader& r) {
  return r.u16();
}
std::int32_t read_i32(EngineReader& r) {
  return r.i32();
}

std::optional<std::uint64_t> read_optional_u64(EngineReader& r) {
  if (!r.tag()) return std::nullopt;
  return r.u64();
}

}  // namespace

EngineInternalError::EngineInternalError(Kind k, std::string panic_message)
    : kind_(k), description_(internal_description(k, std::move(panic_message))) {}

// The sizes are dropped; the error tells only that the buffer ended too early.
void EngineReadFailures::short_read(std::size_t, std::size_t) {
  throw EngineInternalError(Kind::BufferOverflow);
}

// A negative length cannot be read on: it fails like a read past the end.
void EngineReadFailures::negative_count(std::int32_t) {
  throw EngineInternalError(Kind::BufferOverflow);
}

void EngineReadFailures::bad_tag(std::uint8_t) {
  throw EngineInternalError(Kind::UnexpectedOptionalTag);
}

// Invalid UTF-8 is repaired rather than rejected, so a bad name does not fail the whole value
// around it.
std::string EngineReader::text() {
  return repair_utf8(run());
}

void EngineWriter::ports(const std::vector<std::uint16_t>& ports) {
  out_.write_u32(static_cast<std::uint32_t>(ports.size()));
  for (auto p : ports) out_.write_u16(p);
}

// The value follows only after tag 1: nullopt takes one byte, a present value nine.
void EngineWriter::optional_u64(const std::optional<std::uint64_t>& v) {
  out_.write_u8(v ? 1 : 0);
  if (v) out_.write_u64(*v);
}

void EngineWriter::optional_u16(const std::optional<std::uint16_t>& v) {
  out_.write_u8(v ? 1 : 0);
  if (v) out_.write_u16(*v);
}

// The prefix is written even for empty input, which lets byte_strings place entries back to back
// and still keep them apart.
void EngineWriter::bytes(std::span<const std::uint8_t> b) {
  out_.write_u32(static_cast<std::uint32_t>(b.size()));
  out_.write_bytes(b);
}

void EngineWriter::byte_strings(const std::vector<Bytes>& list) {
  out_.write_u32(static_cast<std::uint32_t>(list.size()));
  for (const auto& b : list) bytes(b);
}

std::string describe(ControlRefusal r) {
  // The case names as the application reports them.
  static constexpr const char* kNames[] = {"notFound", "notOwner", "ownGroup", "rateLimited", "invalid"};
  // Cases count from 1, hence the minus one. A new case needs its name here at the same position.
  return std::string("AmbrelCoreBindings.ControlRefusal.") + kNames[static_cast<int>(r) - 1];
}

// The description is built once, here. Connect with the message no gives
// AmbrelCoreBindings.AmbrelError.Connect(message: "no"); InvalidKey and MediaUnavailable get no
// parentheses.
AmbrelError::AmbrelError(Case c, std::string m, ControlRefusal r)
    : case_(c), message_(std::move(m)), refusal_(r) {
  description_ = std::string("AmbrelCoreBindings.AmbrelError.") + kErrorCases[static_cast<int>(c) - 1];
  if (c == Case::Refused) {
    description_ += "(refusal: " + describe(r) + ")";
  } else if (c != Case::InvalidKey && c != Case::MediaUnavailable) {
    description_ += "(message: " + debug_quoted(message_) + ")";
  }
}

AmbrelError AmbrelError::with_message(Case c, std::string message) {
  // The refusal is only a filler: description, equality and hash look at it for the Refused case
  // alone.
  return AmbrelError(c, std::move(message), ControlRefusal::Invalid);
}
AmbrelError AmbrelError::refused(ControlRefusal r) {
  return AmbrelError(Case::Refused, {}, r);
}
AmbrelError AmbrelError::plain(Case c) {
  return AmbrelError(c, {}, ControlRefusal::Invalid);
}

// Compares just the payload that belongs to the case. Cases without a payload hold empty messages
// when made by plain, so they compare equal.
bool AmbrelError::operator==(const AmbrelError& o) const {
  if (case_ != o.case_) return false;
  if (case_ == Case::Refused) return refusal_ == o.refusal_;
  return message_ == o.message_;
}

// Must use the same fields as operator==, or equal errors could hash differently. Multiplication
// binds tighter than ^, so Refused, case 6, gives 5 * 1000003 combined with the refusal's hash.
std::size_t AmbrelError::hash() const {
  std::size_t h = static_cast<std::size_t>(case_) - 1;  // position in declaration order
  const std::size_t payload = case_ == Case::Refused ? std::hash<int>()(static_cast<int>(refusal_))
                                                     : std::hash<std::string>()(message_);
  return h * 1000003u ^ payload;
}

InviteDetails read_invite_details(EngineReader& r) {
  InviteDetails d;
  d.host_name = r.text();
  d.ports = read_list(r, read_u16);
  d.access_until = read_optional_u64(r);
  return d;
}

// redeem_until is always present, without a tag byte, unlike access_until in the other records.
AmbrelPendingInvite read_pending_invite(EngineReader& r) {
  AmbrelPendingInvite i;
  i.id = r.bytes();
  i.ports = read_list(r, read_u16);
  i.redeem_until = r.u64();
  return i;
}

// The last two fields have the same encoding, so swapping them would still decode and silently
// exchange the times.
AmbrelPerson read_person(EngineReader& r) {
  AmbrelPerson p;
  p.group_key = r.bytes();
  p.name = r.text();
  p.ports = read_list(r, read_u16);
  p.access_until = read_optional_u64(r);
  p.last_connected = read_optional_u64(r);
  return p;
}

AmbrelPeople read_people(EngineReader& r) {
  AmbrelPeople p;
  p.guests = read_list(r, read_person);
  p.invites = read_list(r, read_pending_invite);
  return p;
}

MediaSession read_media_session(EngineReader& r) {
  MediaSession m;
  m.stream = r.i32();
  m.flows = read_list(r, read_i32);
  return m;
}

// Tag 0 leaves guest unset, and the port follows directly.
OpenSession read_open_session(EngineReader& r) {
  OpenSession s;
  if (r.tag()) s.guest = r.text();
  s.port = r.u16();
  return s;
}

Redemption read_redemption(EngineReader& r) {
  Redemption out;
  out.ports = read_list(r, read_u16);
  out.access_until = read_optional_u64(r);
  return out;
}

ControlRefusal read_control_refusal(EngineReader& r) {
  const auto i = r.i32();
  // Checked before the cast, because describe uses the value as an index into a table of five
  // names.
  if (i < 1 || i > 5) throw EngineInternalError(Kind::UnexpectedEnumCase);
  return static_cast<ControlRefusal>(i);
}

SessionPath read_session_path(EngineReader& r) {
  const auto i = r.i32();
  if (i < 1 || i > 2) throw EngineInternalError(Kind::UnexpectedEnumCase);
  return static_cast<SessionPath>(i);
}

// The leading number decides which fields follow: 1 is a byte string and a port, 2 a signed 64-bit
// number. An unknown number leaves no way to tell where the event ends, so it throws.
HostEvent read_host_event(EngineReader& r) {
  switch (r.i32()) {
    case 1: {
      SessionOpened e;
      e.group_key = r.bytes();
      e.port = r.u16();
      return e;
    }
    case 2:
      return ClockJumped{r.i64()};
    default:
      throw EngineInternalError(Kind::UnexpectedEnumCase);
  }
}

// The two texts have separate tags, so either can be present alone; with neither, the record is
// two zero bytes.
HostReach read_host_reach(EngineReader& r) {
  HostReach reach;
  if (r.tag()) reach.relay = r.text();
  if (r.tag()) reach.discovery = r.text();
  return reach;
}

AmbrelError read_ambrel_error(EngineReader& r) {
  const auto i = r.i32();
  // The upper bound must grow together with the enum and kErrorCases, which the AmbrelError
  // constructor indexes.
  if (i < 1 || i > 8) throw EngineInternalError(Kind::UnexpectedEnumCase);
  const auto c = static_cast<AmbrelError::Case>(i);
  switch (c) {
    case AmbrelError::Case::InvalidKey:
    case AmbrelError::Case::MediaUnavailable:
      return AmbrelError::plain(c);
    case AmbrelError::Case::Refused:
      // A refusal carries a second number instead of a text, so reading a message here would
      // misread the bytes.
      return AmbrelError::refused(read_control_refusal(r));
    default:
      return AmbrelError::with_message(c, r.text());
  }
}

}  // namespace ambrel_core_bindings
