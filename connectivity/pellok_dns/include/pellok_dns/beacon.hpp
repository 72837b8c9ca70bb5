// Signed packets: a small DNS message about an endpoint, stamped with a
// timestamp that grows with every packet this process builds and signed with
// the endpoint's secret key, so that anybody who knows the public key can check
// a copy fetched from an untrusted relay.
//
// Layout: key (32) | signature (64) | timestamp, big-endian microseconds since
// 1970 (8) | DNS message (0..1000). The relay payload is everything after the key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "pellok_base/key.hpp"
#include "pellok_dns/dns.hpp"

namespace pellok_dns {

using pellok_base::PublicKey;
using pellok_base::SecretKey;

inline constexpr std::size_t kMaxDnsMessage = 1000;
inline constexpr std::size_t kHeaderSize = 104;
inline constexpr std::size_t kMinPacket = kHeaderSize;
inline constexpr std::size_t kMaxPacket = kHeaderSize + kMaxDnsMessage;

// Building a packet. PacketTooLarge carries the field "len".
enum class SignedPacketBuildErrc { PacketTooLarge = 1, DnsError };
const diagnostics::ErrorDomain& error_domain(SignedPacketBuildErrc) noexcept;

// Accepting a relay payload. TooShort and TooLarge carry the field "len" (the
// whole packet length).
enum class SignedPacketErrc { TooShort = 1, TooLarge, SignatureError, DnsError, InvalidKey };
const diagnostics::ErrorDomain& error_domain(SignedPacketErrc) noexcept;

class SignedPacket {
 public:
  // A DNS response (id 0, flags 0x8000, no questions) with these answers, in
  // order, timestamped from the current clock and signed.
  static diagnostics::Result<SignedPacket> create(const SecretKey& key, const std::vector<Record>& answers);
  // Checks a payload fetched for `key`: size, key, signature, DNS message.
  static diagnostics::Result<SignedPacket> from_relay_payload(const PublicKey& key,
                                                              std::span<const std::uint8_t> payload);
  // The same for key bytes not yet checked: the size checks come first, then
  // bytes that are no public key give InvalidKey.
  static diagnostics::Result<SignedPacket> from_relay_payload(std::span<const std::uint8_t, 32> key,
                                                              std::span<const std::uint8_t> payload);

  [[nodiscard]] const PublicKey& public_key() const noexcept { return key_; }
  [[nodiscard]] std::span<const std::uint8_t> relay_payload() const noexcept {
    return std::span(bytes_).subspan(32);
  }
  [[nodiscard]] std::span<const std::uint8_t> dns_message() const noexcept {
    return std::span(bytes_).subspan(kHeaderSize);
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, 64> signature() const noexcept {
    return std::span(bytes_).subspan<32, 64>();
  }
  // Microseconds since 1970.
  [[nodiscard]] std::uint64_t timestamp() const noexcept;

  friend bool operator==(const SignedPacket& a, const SignedPacket& b) noexcept {
    return a.bytes_ == b.bytes_;
  }

 private:
  SignedPacket(PublicKey key, std::vector<std::uint8_t> bytes) : key_(key), bytes_(std::move(bytes)) {}
  PublicKey key_;
  std::vector<std::uint8_t> bytes_;
};

// "3:seqi" + timestamp + "e1:v" + n + ":" + the n message bytes.
[[nodiscard]] std::vector<std::uint8_t> signed_message(std::uint64_t timestamp,
                                                       std::span<const std::uint8_t> dns);

// The next timestamp for a packet: max(now, last + 1), kept process-wide.
[[nodiscard]] std::uint64_t next_timestamp(std::uint64_t now_micros) noexcept;

// The absolute form of a record name under `origin`.
[[nodiscard]] std::string normalize_name(std::string_view origin, std::string_view name);

// The texts of the TXT answers for a name, in answer order: their strings
// joined, skipped when not valid UTF-8.
[[nodiscard]] std::vector<std::string> txt_texts(const Message& message, std::string_view wanted_absolute,
                                                 std::string_view origin, std::string_view wanted_relative);

}  // namespace pellok_dns
