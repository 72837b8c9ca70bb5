// The fixed-size request that starts every session stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "records.hpp"

namespace ambrel_core::session {

inline constexpr std::string_view kAlpn = "kestrune/ambrel/session/0";

struct SessionRequest {
  static constexpr std::size_t kSize = 99;
  Key group_key{};
  std::array<std::uint8_t, 64> signature{};
  std::uint16_t port = 0;
  std::uint8_t flows = 0;  // 0: plain stream; 1 to 3: media flows

  std::array<std::uint8_t, kSize> encode() const;
  /// Nothing unless `bytes` is exactly 99 bytes.
  static std::optional<SessionRequest> decode(std::span<const std::uint8_t> bytes);
  /// The 96-byte proof: signature, then group key.
  std::array<std::uint8_t, 96> proof() const;
  bool operator==(const SessionRequest&) const = default;
};

/// Application close codes and reasons of the engine's connections.
struct CloseReason {
  std::uint64_t code;
  std::string_view reason;
};
inline constexpr CloseReason kDone{0, "done"};
inline constexpr CloseReason kNotAdmitted{1, "not admitted"};
inline constexpr CloseReason kAdmissionEnded{2, "admission ended"};
inline constexpr CloseReason kNotAdmittedInTime{3, "not admitted in time"};
inline constexpr CloseReason kNoRequestInTime{3, "no request in time"};
inline constexpr CloseReason kAccessExpired{4, "access expired"};
inline constexpr CloseReason kOneGroupPerConnection{5, "one group per connection"};
inline constexpr CloseReason kTooManyWaiting{7, "too many connections waiting"};

}  // namespace ambrel_core::session
