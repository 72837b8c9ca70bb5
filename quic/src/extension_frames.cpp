// Byte form of the path, observed-address and NAT-traversal messages.

#include "extension_frames.hpp"

#include <cstring>
#include <type_traits>

namespace quic::detail::ext {

namespace {

enum Type : std::uint64_t {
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

void put_address(const Address& a, std::vector<std::uint8_t>& out) {
  Address u = unmap(a);
  if (u.address().is_v4()) {
    out.push_back(4);
    auto b = u.address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = u.address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(u.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(u.port() & 0xff));
}

bool take(std::span<const std::uint8_t>& in, std::size_t n, std::span<const std::uint8_t>& out) {
  if (in.size() < n) return false;
  out = in.first(n);
  in = in.subspan(n);
  return true;
}

// nullopt with `bad` set on a wrong family; nullopt alone when truncated.
std::optional<Address> get_address(std::span<const std::uint8_t>& in, bool& bad) {
  std::span<const std::uint8_t> fam;
  if (!take(in, 1, fam)) return std::nullopt;
  std::span<const std::uint8_t> raw;
  boost::asio::ip::address ip;
  if (fam[0] == 4) {
    if (!take(in, 4, raw)) return std::nullopt;
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), raw.data(), 4);
    ip = boost::asio::ip::address_v4(b);
  } else if (fam[0] == 6) {
    if (!take(in, 16, raw)) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), raw.data(), 16);
    boost::asio::ip::address_v6 v6(b);
    // One address, one form: a mapped IPv4 address is the IPv4 address.
    if (v6.is_v4_mapped()) {
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    } else {
      ip = v6;
    }
  } else {
    bad = true;
    return std::nullopt;
  }
  std::span<const std::uint8_t> port;
  if (!take(in, 2, port)) return std::nullopt;
  return Address(ip, static_cast<std::uint16_t>((port[0] << 8) | port[1]));
}

void put_data(const ChallengeData& d, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), d.begin(), d.end());
}

bool get_data(std::span<const std::uint8_t>& in, ChallengeData& d) {
  std::span<const std::uint8_t> raw;
  if (!take(in, d.size(), raw)) return false;
  std::memcpy(d.data(), raw.data(), d.size());
  return true;
}

struct Reader {
  std::span<const std::uint8_t> in;
  bool truncated = false;
  bool bad = false;

  std::uint64_t varint() {
    if (truncated || bad) return 0;
    auto v = get_varint(in);
    if (!v) {
      truncated = true;
      return 0;
    }
    return *v;
  }
  PathId path() {
    std::uint64_t v = varint();
    if (v > 0xffffffffu) bad = true;
    return static_cast<PathId>(v);
  }
  ChallengeData data() {
    ChallengeData d{};
    if (truncated || bad) return d;
    if (!get_data(in, d)) truncated = true;
    return d;
  }
  Address address() {
    if (truncated || bad) return {};
    bool wrong = false;
    auto a = get_address(in, wrong);
    if (!a) {
      if (wrong) {
        bad = true;
      } else {
        truncated = true;
      }
      return {};
    }
    return *a;
  }
};

}  // namespace

std::string to_string(DecodeError e) {
  switch (e) {
    case DecodeError::Truncated:
      return "the message is cut short";
    case DecodeError::UnknownType:
      return "unknown message type";
    case DecodeError::BadValue:
      return "a field holds a value out of range";
    case DecodeError::TrailingBytes:
      return "bytes follow the message";
  }
  return "unknown decode error";
}

void put_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
  if (v > kMaxVarint) v = kMaxVarint;
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (std::uint64_t{1} << 30)) {
    for (int i = 3; i >= 0; --i) {
      auto b = static_cast<std::uint8_t>(v >> (8 * i));
      out.push_back(i == 3 ? static_cast<std::uint8_t>(0x80 | b) : b);
    }
  } else {
    for (int i = 7; i >= 0; --i) {
      auto b = static_cast<std::uint8_t>(v >> (8 * i));
      out.push_back(i == 7 ? static_cast<std::uint8_t>(0xc0 | b) : b);
    }
  }
}

std::optional<std::uint64_t> get_varint(std::span<const std::uint8_t>& in) {
  if (in.empty()) return std::nullopt;
  std::size_t len = std::size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  in = in.subspan(len);
  return v;
}

void encode(const Message& m, std::vector<std::uint8_t>& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PathChallenge>) {
          put_varint(kPathChallenge, out);
          put_varint(x.path, out);
          put_data(x.data, out);
        } else if constexpr (std::is_same_v<T, PathResponse>) {
          put_varint(kPathResponse, out);
          put_varint(x.path, out);
          put_data(x.data, out);
        } else if constexpr (std::is_same_v<T, PathStatusUpdate>) {
          put_varint(kPathStatus, out);
          put_varint(x.path, out);
          put_varint(x.sequence, out);
          put_varint(x.status == PathStatus::Available ? 0 : 1, out);
        } else if constexpr (std::is_same_v<T, PathAbandon>) {
          put_varint(kPathAbandon, out);
          put_varint(x.path, out);
          put_varint(x.code, out);
        } else if constexpr (std::is_same_v<T, ObservedAddressReport>) {
          put_varint(kObservedAddress, out);
          put_varint(x.path, out);
          put_varint(x.sequence, out);
          put_address(x.address, out);
        } else if constexpr (std::is_same_v<T, AddAddress>) {
          put_varint(kAddAddress, out);
          put_varint(x.sequence, out);
          put_address(x.address, out);
        } else if constexpr (std::is_same_v<T, RemoveAddress>) {
          put_varint(kRemoveAddress, out);
          put_varint(x.sequence, out);
        } else if constexpr (std::is_same_v<T, ReachOut>) {
          put_varint(kReachOut, out);
          put_varint(x.round, out);
          put_address(x.address, out);
        } else if constexpr (std::is_same_v<T, PunchProbe>) {
          put_varint(kPunchProbe, out);
          put_varint(x.round, out);
          put_data(x.data, out);
        } else if constexpr (std::is_same_v<T, ExtensionAck>) {
          put_varint(kAck, out);
          put_varint(x.sequence, out);
        } else if constexpr (std::is_same_v<T, Reliable>) {
          put_varint(kReliable, out);
          put_varint(x.sequence, out);
        }
      },
      m);
}

std::vector<std::uint8_t> encode_datagram(std::span<const Message> messages) {
  std::vector<std::uint8_t> out{kExtensionDatagram};
  for (const auto& m : messages) encode(m, out);
  return out;
}

Decoded<std::vector<Message>> decode_messages(std::span<const std::uint8_t> body) {
  Decoded<std::vector<Message>> result;
  std::vector<Message> msgs;
  Reader r{body};
  // Bounded by the input: every message takes at least one byte.
  while (!r.in.empty()) {
    std::uint64_t type = r.varint();
    if (r.truncated) break;
    switch (type) {
      case kPathChallenge: {
        PathChallenge m;
        m.path = r.path();
        m.data = r.data();
        msgs.emplace_back(m);
        break;
      }
      case kPathResponse: {
        PathResponse m;
        m.path = r.path();
        m.data = r.data();
        msgs.emplace_back(m);
        break;
      }
      case kPathStatus: {
        PathStatusUpdate m;
        m.path = r.path();
        m.sequence = r.varint();
        std::uint64_t s = r.varint();
        if (s > 1) r.bad = true;
        m.status = s == 0 ? PathStatus::Available : PathStatus::Backup;
        msgs.emplace_back(m);
        break;
      }
      case kPathAbandon: {
        PathAbandon m;
        m.path = r.path();
        m.code = r.varint();
        msgs.emplace_back(m);
        break;
      }
      case kObservedAddress: {
        ObservedAddressReport m;
        m.path = r.path();
        m.sequence = r.varint();
        m.address = r.address();
        msgs.emplace_back(m);
        break;
      }
      case kAddAddress: {
        AddAddress m;
        m.sequence = r.varint();
        m.address = r.address();
        msgs.emplace_back(m);
        break;
      }
      case kRemoveAddress: {
        RemoveAddress m;
        m.sequence = r.varint();
        msgs.emplace_back(m);
        break;
      }
      case kReachOut: {
        ReachOut m;
        m.round = r.varint();
        m.address = r.address();
        msgs.emplace_back(m);
        break;
      }
      case kPunchProbe: {
        PunchProbe m;
        m.round = r.varint();
        m.data = r.data();
        msgs.emplace_back(m);
        break;
      }
      case kAck:
        msgs.emplace_back(ExtensionAck{r.varint()});
        break;
      case kReliable:
        msgs.emplace_back(Reliable{r.varint()});
        break;
      default:
        result.error = DecodeError::UnknownType;
        return result;
    }
    if (r.truncated || r.bad) break;
  }
  if (r.truncated) {
    result.error = DecodeError::Truncated;
    return result;
  }
  if (r.bad) {
    result.error = DecodeError::BadValue;
    return result;
  }
  result.value = std::move(msgs);
  return result;
}

std::vector<std::uint8_t> encode(const Capabilities& c) {
  std::vector<std::uint8_t> out;
  out.push_back(c.version);
  put_varint(c.max_paths, out);
  put_varint(c.max_nat_addresses, out);
  out.push_back(static_cast<std::uint8_t>((c.sends_observed_addresses ? 1 : 0) |
                                          (c.wants_observed_addresses ? 2 : 0) |
                                          (c.takes_app_datagrams ? 4 : 0)));
  return out;
}

Decoded<Capabilities> decode_capabilities(std::span<const std::uint8_t> bytes) {
  Decoded<Capabilities> result;
  Reader r{bytes};
  if (r.in.empty()) return result;
  Capabilities c;
  c.version = r.in[0];
  r.in = r.in.subspan(1);
  std::uint64_t paths = r.varint();
  std::uint64_t addrs = r.varint();
  if (r.truncated || r.in.empty()) return result;
  std::uint8_t flags = r.in[0];
  r.in = r.in.subspan(1);
  if (c.version == 0 || paths > 0xffffffffu || addrs > 0xffffffffu || (flags & ~7u) != 0) {
    result.error = DecodeError::BadValue;
    return result;
  }
  if (!r.in.empty()) {
    result.error = DecodeError::TrailingBytes;
    return result;
  }
  c.max_paths = static_cast<std::uint32_t>(paths);
  c.max_nat_addresses = static_cast<std::uint32_t>(addrs);
  c.sends_observed_addresses = (flags & 1) != 0;
  c.wants_observed_addresses = (flags & 2) != 0;
  c.takes_app_datagrams = (flags & 4) != 0;
  result.value = c;
  return result;
}

}  // namespace quic::detail::ext
