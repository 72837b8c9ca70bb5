// Byte form of the path, observed-address and NAT-traversal messages, read and written with
// the kit's byte reader and writer.

#include "extension_frames.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "encoding/binary.hpp"

namespace quic::detail::ext {

namespace {

// The leading varint of each message. The writer, the reader and the peer must agree on these
// numbers. kPadding has to stay 0, since ExtensionDatagrams::pack pads by appending plain zero
// bytes.
enum Type : std::uint64_t {
  kPadding = 0x00,
  kPathChallenge = 0x01,
  kPathResponse = 0x02,
  kPathStatus = 0x03,
  kPathAbandon = 0x04,
  kObservedAddress = 0x05,
  kAddAddress = 0x06,
  kRemoveAddress = 0x07,
  kReachOut = 0x08,
  kPunchProbe = 0x09,
  kAck = 0x0a,
  kReliable = 0x0b,
};

// The writer of the message fields.
class MessageWriter {
 public:
  explicit MessageWriter(std::vector<std::uint8_t> out) : w_(std::move(out)) {}

  MessageWriter& varint(std::uint64_t v) {
    (void)w_.write_quic_varint(std::min(v, kMaxVarint));  // cannot fail below the maximum
    return *this;
  }
  // No length is written: the reader takes a fixed eight bytes.
  MessageWriter& data(const ChallengeData& d) {
    w_.write_bytes(d);
    return *this;
  }
  // A mapped IPv4 address travels in its IPv4 form.
  MessageWriter& address(const Address& a) {
    const Address u = unmap(a);
    if (u.address().is_v4()) {
      w_.write_u8(4).write_bytes(u.address().to_v4().to_bytes());
    } else {
      w_.write_u8(6).write_bytes(u.address().to_v6().to_bytes());
    }
    w_.write_u16(u.port());
    return *this;
  }
  MessageWriter& byte(std::uint8_t b) {
    w_.write_u8(b);
    return *this;
  }
  std::vector<std::uint8_t> take() { return w_.take(); }

 private:
  encoding::Writer w_;
};

// The reader of the message fields. The first failure sticks: later reads return zeros and
// consume nothing, so a message is read field by field and checked once at its end.
class MessageReader {
 public:
  explicit MessageReader(std::span<const std::uint8_t> in) : r_(in) {}

  bool empty() const { return r_.empty(); }
  const std::optional<FrameErrc>& error() const { return error_; }
  // Keeps the first cause, so a later check cannot overwrite Truncated with BadValue.
  void fail(FrameErrc e) {
    if (!error_) error_ = e;
  }

  std::uint64_t varint() { return take(r_.read_quic_varint(), std::uint64_t{0}); }
  std::uint8_t byte() { return take(r_.read_u8(), std::uint8_t{0}); }
  // Path ids travel as varints of up to 62 bits but must fit in 32. A larger one is cast anyway;
  // the recorded error makes the caller throw the message away.
  PathId path() {
    const std::uint64_t v = varint();
    if (v > 0xffffffffu) fail(FrameErrc::BadValue);
    return static_cast<PathId>(v);
  }
  // A short input leaves raw empty, so the copy does nothing and d stays all zeros.
  ChallengeData data() {
    ChallengeData d{};
    const auto raw = take(r_.read_bytes(d.size()), std::span<const std::uint8_t>{});
    std::copy(raw.begin(), raw.end(), d.begin());
    return d;
  }
  Address address() {
    const std::uint8_t family = byte();
    boost::asio::ip::address ip;
    if (family == 4) {
      boost::asio::ip::address_v4::bytes_type b{};
      const auto raw = take(r_.read_bytes(b.size()), std::span<const std::uint8_t>{});
      std::copy(raw.begin(), raw.end(), b.begin());
      ip = boost::asio::ip::address_v4(b);
    } else if (family == 6) {
      boost::asio::ip::address_v6::bytes_type b{};
      const auto raw = take(r_.read_bytes(b.size()), std::span<const std::uint8_t>{});
      std::copy(raw.begin(), raw.end(), b.begin());
      const boost::asio::ip::address_v6 v6(b);
      // One address, one form: a mapped IPv4 address is the IPv4 address.
      ip = v6.is_v4_mapped()
               ? boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6))
               : boost::asio::ip::address(v6);
    } else if (!error_) {
      // Reached for a family byte other than 4 or 6. When the byte itself was absent, take has
      // already recorded Truncated and this branch is skipped.
      fail(FrameErrc::BadValue);
    }
    const std::uint16_t port = take(r_.read_u16(), std::uint16_t{0});
    return error_ ? Address{} : Address(ip, port);
  }

 private:
  // Field reads go through here, so callers need no check of their own: on failure they get the
  // fallback and the reason waits in error_.
  template <class T>
  T take(encoding::Result<T> r, T fallback) {
    if (error_) return fallback;
    if (!r) {
      fail(FrameErrc::Truncated);  // the kit's reader fails only when the input ends
      return fallback;
    }
    return *r;
  }

  encoding::Reader r_;
  std::optional<FrameErrc> error_;
};

// The field order of each branch must match the same case in read, as no field names or message
// lengths are sent. A PunchProbe with round 5 becomes 0x09, 0x05 and its eight data bytes, ten in
// all.
void write(const Message& m, MessageWriter& w) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PathChallenge>) {
          w.varint(kPathChallenge).varint(x.path).data(x.data);
        } else if constexpr (std::is_same_v<T, PathResponse>) {
          w.varint(kPathResponse).varint(x.path).data(x.data);
        } else if constexpr (std::is_same_v<T, PathStatusUpdate>) {
          w.varint(kPathStatus)
              .varint(x.path)
              .varint(x.sequence)
              .varint(x.status == PathStatus::Available ? 0 : 1);
        } else if constexpr (std::is_same_v<T, PathAbandon>) {
          w.varint(kPathAbandon).varint(x.path).varint(x.code);
        } else if constexpr (std::is_same_v<T, ObservedAddressReport>) {
          w.varint(kObservedAddress).varint(x.path).varint(x.sequence).address(x.address);
        } else if constexpr (std::is_same_v<T, AddAddress>) {
          w.varint(kAddAddress).varint(x.sequence).address(x.address);
        } else if constexpr (std::is_same_v<T, RemoveAddress>) {
          w.varint(kRemoveAddress).varint(x.sequence);
        } else if constexpr (std::is_same_v<T, ReachOut>) {
          w.varint(kReachOut).varint(x.round).address(x.address);
        } else if constexpr (std::is_same_v<T, PunchProbe>) {
          w.varint(kPunchProbe).varint(x.round).data(x.data);
        } else if constexpr (std::is_same_v<T, ExtensionAck>) {
          w.varint(kAck).varint(x.sequence);
        } else if constexpr (std::is_same_v<T, Reliable>) {
          w.varint(kReliable).varint(x.sequence);
        } else if constexpr (std::is_same_v<T, Padding>) {
          // There is no length field: length 3 is three zero bytes and length 0 writes nothing.
          for (std::uint32_t i = 0; i < x.length; ++i) w.byte(kPadding);
        }
      },
      m);
}

// One message of the given type; nullopt for a type this side does not know.
std::optional<Message> read(std::uint64_t type, MessageReader& r) {
  // A message comes back even when a field failed, with zeros for what could not be read, so the
  // caller has to check r.error() before using it. kPadding has no case because decode_messages
  // deals with it first.
  switch (type) {
    case kPathChallenge: {
      PathChallenge m;
      m.path = r.path();
      m.data = r.data();
      return m;
    }
    case kPathResponse: {
      PathResponse m;
      m.path = r.path();
      m.data = r.data();
      return m;
    }
    case kPathStatus: {
      PathStatusUpdate m;
      m.path = r.path();
      m.sequence = r.varint();
      const std::uint64_t s = r.varint();
      // Only 0 and 1 are defined. A 2 sets the error, and the Backup chosen on the next line is
      // then discarded with the message.
      if (s > 1) r.fail(FrameErrc::BadValue);
      m.status = s == 0 ? PathStatus::Available : PathStatus::Backup;
      return m;
    }
    case kPathAbandon: {
      PathAbandon m;
      m.path = r.path();
      m.code = r.varint();
      return m;
    }
    case kObservedAddress: {
      ObservedAddressReport m;
      m.path = r.path();
      m.sequence = r.varint();
      m.address = r.address();
      return m;
    }
    case kAddAddress: {
      AddAddress m;
      m.sequence = r.varint();
      m.address = r.address();
      return m;
    }
    case kRemoveAddress:
      return RemoveAddress{r.varint()};
    case kReachOut: {
      ReachOut m;
      m.round = r.varint();
      m.address = r.address();
      return m;
    }
    case kPunchProbe: {
      PunchProbe m;
      m.round = r.varint();
      m.data = r.data();
      return m;
    }
    case kAck:
      return ExtensionAck{r.varint()};
    case kReliable:
      return Reliable{r.varint()};
    default:
      return std::nullopt;
  }
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(FrameErrc) noexcept {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const diagnostics::ErrorDomain domain{
      "FrameError",
      {{FrameErrc::Truncated, "Truncated", "the message is cut short"},
       {FrameErrc::UnknownType, "UnknownType", "unknown message type"},
       {FrameErrc::BadValue, "BadValue", "a field holds a value out of range"},
       {FrameErrc::TrailingBytes, "TrailingBytes", "bytes follow the message"}}};
  return domain;
}

void encode(const Message& m, std::vector<std::uint8_t>& out) {
  // The writer takes over the caller's vector and gives it back, which is how the new message
  // lands behind the bytes already there.
  MessageWriter w(std::move(out));
  write(m, w);
  out = w.take();
}

std::vector<std::uint8_t> encode_datagram(std::span<const Message> messages) {
  MessageWriter w({});
  // Goes first so that the receiver can tell this datagram from an application one before
  // decoding; decode_messages expects it already stripped.
  w.byte(kExtensionDatagram);
  for (const auto& m : messages) write(m, w);
  return w.take();
}

diagnostics::Result<std::vector<Message>, FrameErrc> decode_messages(std::span<const std::uint8_t> body) {
  std::vector<Message> msgs;
  MessageReader r(body);
  // Bounded by the input: every message takes at least one byte.
  while (!r.empty() && !r.error()) {
    const std::uint64_t type = r.varint();
    if (r.error()) break;
    // Body 00 00 00 gives a single Padding: the first byte adds one with its default length 1, the
    // next two raise it to 3. A zero byte after another message starts a new run.
    if (type == kPadding) {
      // A run of padding reads as one message (a padding byte is a one-byte varint 0).
      if (!msgs.empty() && std::holds_alternative<Padding>(msgs.back())) {
        ++std::get<Padding>(msgs.back()).length;
      } else {
        msgs.emplace_back(Padding{});
      }
      continue;
    }
    auto m = read(type, r);
    // Messages carry no length, so an unknown one cannot be stepped over and the rest of the body
    // is unreadable.
    if (!m) return FrameErrc::UnknownType;
    // A message cut short is pushed too; the loop then ends and the error return below drops the
    // whole list.
    msgs.push_back(std::move(*m));
  }
  if (r.error()) return *r.error();
  return msgs;
}

std::vector<std::uint8_t> encode(const Capabilities& c) {
  MessageWriter w({});
  // Version 1, four paths, eight NAT addresses and the flags for sending observed addresses and
  // taking datagrams give 01 04 08 05, the flags being 1 + 4.
  w.byte(c.version).varint(c.max_paths).varint(c.max_nat_addresses);
  w.byte(static_cast<std::uint8_t>((c.sends_observed_addresses ? 1 : 0) |
                                   (c.wants_observed_addresses ? 2 : 0) | (c.takes_app_datagrams ? 4 : 0)));
  return w.take();
}

diagnostics::Result<Capabilities, FrameErrc> decode_capabilities(std::span<const std::uint8_t> bytes) {
  MessageReader r(bytes);
  Capabilities c;
  c.version = r.byte();
  const std::uint64_t paths = r.varint();
  const std::uint64_t addrs = r.varint();
  const std::uint8_t flags = r.byte();
  // Has to come before the value checks: a missing version reads as 0 and would be reported as
  // BadValue.
  if (r.error()) return FrameErrc::Truncated;
  // The counts are read as 64 bits so that they can be checked before narrowing. Flag bits above
  // the lowest three are refused, so a reader that lacks a new flag rejects settings that set it.
  if (c.version == 0 || paths > 0xffffffffu || addrs > 0xffffffffu || (flags & ~7u) != 0) {
    return FrameErrc::BadValue;
  }
  if (!r.empty()) return FrameErrc::TrailingBytes;
  c.max_paths = static_cast<std::uint32_t>(paths);
  c.max_nat_addresses = static_cast<std::uint32_t>(addrs);
  c.sends_observed_addresses = (flags & 1) != 0;
  c.wants_observed_addresses = (flags & 2) != 0;
  c.takes_app_datagrams = (flags & 4) != 0;
  return c;
}

}  // namespace quic::detail::ext
