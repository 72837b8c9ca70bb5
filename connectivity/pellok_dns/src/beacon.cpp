/*
 * Builds and checks signed DNS packets, and picks TXT texts out of a decoded message. A packet is
 * one byte string: 32 bytes of public key, 64 of signature, 8 of big-endian timestamp, then the
 * DNS message. Creation encodes, stamps and signs; reading a relay payload puts the key back in
 * front and verifies the signature before decoding. Both directions use signed_message for the
 * signed bytes, so changing its format invalidates existing signatures. Timestamps come from one
 * atomic shared by the whole process.
 */
#include "pellok_dns/beacon.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "encoding/utf8.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "runtime/clock.hpp"

namespace pellok_dns {
namespace {

// The largest timestamp handed out by this process; 0 before the first one.
std::atomic<std::uint64_t> g_last_timestamp{0};

std::uint64_t wall_clock_micros() {
  const auto since_epoch = runtime::current_clock().wall_now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);  // a clock before 1970 counts as 1970
}

// Keeps empty parts: "a..b" gives three parts and "" gives one empty part, so the result is never
// empty and callers may use back().
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(SignedPacketBuildErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SignedPacketBuildError",
      {{SignedPacketBuildErrc::PacketTooLarge, "PacketTooLarge", "DNS packet too large"},
       {SignedPacketBuildErrc::DnsError, "DnsError", "DNS encoding error"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(SignedPacketErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SignedPacketError",
      {{SignedPacketErrc::TooShort, "TooShort", "Signed packet too short"},
       {SignedPacketErrc::TooLarge, "TooLarge", "Signed packet too large"},
       {SignedPacketErrc::SignatureError, "SignatureError", "Invalid signature"},
       {SignedPacketErrc::DnsError, "DnsError", "DNS decoding error"},
       {SignedPacketErrc::InvalidKey, "InvalidKey", "Invalid public key"}}};
  return domain;
}

// The signature covers the timestamp and the message in bencoded form, without the key. Timestamp
// 5 and a 12-byte message give "3:seqi5e1:v12:" followed by the 12 raw bytes.
std::vector<std::uint8_t> signed_message(std::uint64_t timestamp, std::span<const std::uint8_t> dns) {
  std::string head;
  head.reserve(48);
  head.append("3:seqi");
  head.append(std::to_string(timestamp));
  head.append("e1:v");
  head.append(std::to_string(dns.size()));
  head.push_back(':');
  std::vector<std::uint8_t> out(head.size() + dns.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(dns.begin(), dns.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

// Returns the clock's value, or one more than the last result when the clock stands still or goes
// back. After 100, a clock at 90 gives 101 and a clock at 150 gives 150.
std::uint64_t next_timestamp(std::uint64_t now) noexcept {
  std::uint64_t last = g_last_timestamp.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t next = std::max(now, last + 1);
    // A failed exchange reloads last with the current value, so the next round computes from it
    // and two threads cannot return the same timestamp.
    if (g_last_timestamp.compare_exchange_weak(last, next, std::memory_order_acq_rel)) return next;
  }
}

diagnostics::Result<SignedPacket> SignedPacket::create(const SecretKey& key,
                                                       const std::vector<Record>& answers) {
  Message m;
  m.id = 0;
  // Only the response bit is set: the packet carries answers without a question.
  m.flags = 0x8000;
  m.answers = answers;
  auto wire = encode(m);
  if (!wire) return diagnostics::Error(SignedPacketBuildErrc::DnsError).with_source(wire.error());
  if (wire->size() > kMaxDnsMessage) {
    return diagnostics::Error(SignedPacketBuildErrc::PacketTooLarge,
                              "DNS packet too large: " + std::to_string(wire->size()) + " bytes (max " +
                                  std::to_string(kMaxDnsMessage) + ")")
        .with_field("len", std::to_string(wire->size()));
  }
  // Taken after the size check, so a message that is refused uses up no timestamp.
  const std::uint64_t ts = next_timestamp(wall_clock_micros());
  const auto sig = key.sign(signed_message(ts, *wire));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHeaderSize + wire->size());
  const auto& pk = key.public_key().bytes();
  bytes.insert(bytes.end(), pk.begin(), pk.end());
  bytes.insert(bytes.end(), sig.begin(), sig.end());
  // Most significant byte first, matching the loops that read the timestamp back.
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(ts >> shift));
  bytes.insert(bytes.end(), wire->begin(), wire->end());
  return SignedPacket(key.public_key(), std::move(bytes));
}

namespace {

// The payload comes without its key, so 32 is added before comparing: the limits and the reported
// length are those of the whole packet.
diagnostics::Result<void> check_size(std::size_t payload_size) {
  const std::size_t len = payload_size + 32;
  if (len < kMinPacket) {
    return diagnostics::Error(SignedPacketErrc::TooShort, "Signed packet too short: " + std::to_string(len) +
                                                              " bytes (min " + std::to_string(kMinPacket) +
                                                              ")")
        .with_field("len", std::to_string(len));
  }
  if (len > kMaxPacket) {
    return diagnostics::Error(SignedPacketErrc::TooLarge, "Signed packet too large: " + std::to_string(len) +
                                                              " bytes (max " + std::to_string(kMaxPacket) +
                                                              ")")
        .with_field("len", std::to_string(len));
  }
  return {};
}

}  // namespace

// The size is checked before the key is decoded, so a payload of the wrong size is reported as
// such even when the key is bad too.
diagnostics::Result<SignedPacket> SignedPacket::from_relay_payload(std::span<const std::uint8_t, 32> key,
                                                                   std::span<const std::uint8_t> payload) {
  if (auto ok = check_size(payload.size()); !ok) return ok.error();
  auto pk = PublicKey::from_bytes(key);
  if (!pk) return diagnostics::Error(SignedPacketErrc::InvalidKey).with_source(pk.error());
  return from_relay_payload(*pk, payload);
}

diagnostics::Result<SignedPacket> SignedPacket::from_relay_payload(const PublicKey& key,
                                                                   std::span<const std::uint8_t> payload) {
  if (auto ok = check_size(payload.size()); !ok) return ok.error();
  const std::size_t len = payload.size() + 32;
  // The key was decoded when it was made; it is the one that was asked for.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(len);
  bytes.insert(bytes.end(), key.bytes().begin(), key.bytes().end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  std::uint64_t ts = 0;
  // Bytes 96 to 103 follow the 32-byte key and the 64-byte signature. They are read without a
  // bounds check here, so the size check must stay ahead of this loop.
  for (std::size_t i = 96; i < 104; ++i) ts = (ts << 8) | bytes[i];
  const auto dns = std::span(bytes).subspan(kHeaderSize);
  const auto msg = signed_message(ts, dns);
  if (auto ok = key.verify(msg, std::span(bytes).subspan<32, 64>()); !ok) {
    return diagnostics::Error(SignedPacketErrc::SignatureError).with_source(ok.error());
  }
  // Decoding only proves that the message is readable. The result is dropped and the packet keeps
  // the signed bytes exactly as they came.
  if (auto parsed = decode(dns); !parsed) {
    return diagnostics::Error(SignedPacketErrc::DnsError).with_source(parsed.error());
  }
  return SignedPacket(key, std::move(bytes));
}

std::uint64_t SignedPacket::timestamp() const noexcept {
  std::uint64_t ts = 0;
  for (std::size_t i = 96; i < 104; ++i) ts = (ts << 8) | bytes_[i];
  return ts;
}

// Makes a name absolute under origin, looking at the last label only. With origin "key", "a" and
// "a." become "a.key", "a.key" stays as it is, and "" or "@" becomes "key".
std::string normalize_name(std::string_view origin, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const auto labels = split(name);
  const auto last = labels.back();
  if (last == origin) return std::string(name);
  if (last.empty() || last == "@") return std::string(origin);
  return std::string(name) + "." + std::string(origin);
}

// Collects the text of each TXT answer whose full name equals wanted_absolute, or whose name
// without the origin labels equals wanted_relative. Names are compared byte by byte, so case
// matters, and the order of the answers is kept.
std::vector<std::string> txt_texts(const Message& message, std::string_view wanted_absolute,
                                   std::string_view origin, std::string_view wanted_relative) {
  const auto origin_labels = split(origin);
  std::vector<std::string> out;
  for (const auto& r : message.answers) {
    if (r.rtype != rtype::TXT) continue;
    bool matches = r.name.to_text() == wanted_absolute;
    if (!matches && r.name.labels.size() > origin_labels.size()) {
      // The number of labels in front of the origin. For "_a.b.key" under "key" it is 3 - 1 = 2,
      // so label 2 is compared with the origin and rel becomes "_a.b".
      const std::size_t head = r.name.labels.size() - origin_labels.size();
      bool tail_equal = true;
      for (std::size_t i = 0; i < origin_labels.size(); ++i) {
        if (r.name.labels[head + i] != origin_labels[i]) tail_equal = false;
      }
      if (tail_equal) {
        std::string rel;
        for (std::size_t i = 0; i < head; ++i) {
          if (i) rel += '.';
          rel += r.name.labels[i];
        }
        matches = rel == wanted_relative;
      }
    }
    if (!matches) continue;
    auto strings = r.txt_strings();
    // A record whose strings cannot be split, or whose joined text is not UTF-8, is passed over
    // without failing the others.
    if (!strings) continue;
    std::string joined;
    // Joined before the UTF-8 check, because a character may be split across two strings.
    for (const auto& s : *strings) joined += s;
    if (!encoding::is_valid_utf8(joined)) continue;
    out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace pellok_dns
