// A sharing host's address: its 32-byte public key, written as the key's
// z-base-32 rendering, ".", and the sharing DNS suffix.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace ambrel_address {

// The DNS name under which the deployment names its hosts.
inline constexpr std::string_view kSharingDnsSuffix = "ambrel.kestrune.net";

// Reading a serialised address that is not an address text.
enum class AmbrelAddressErrc { DataCorrupted = 1 };
const diagnostics::ErrorDomain& error_domain(AmbrelAddressErrc) noexcept;

class AmbrelAddress {
 public:
  // None unless exactly 32 bytes.
  static std::optional<AmbrelAddress> fromHostKey(std::span<const std::uint8_t> hostKey);
  // Case-insensitive, one trailing "." allowed.
  static std::optional<AmbrelAddress> fromHost(std::string_view host);
  // The serialised form is one text value; anything else is "Not a Ambrel address".
  static diagnostics::Result<AmbrelAddress> decode(std::string_view serialised);

  [[nodiscard]] const std::array<std::uint8_t, 32>& hostKey() const noexcept { return key_; }
  [[nodiscard]] std::string description() const;
  [[nodiscard]] std::string host() const { return description(); }
  [[nodiscard]] std::string encode() const { return description(); }

  friend bool operator==(const AmbrelAddress&, const AmbrelAddress&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AmbrelAddress& a) { return os << a.description(); }

 private:
  explicit AmbrelAddress(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  std::array<std::uint8_t, 32> key_;
};

// A host whose resolution was refused.
struct AmbrelAddressResolutionRefused {
  std::string host;
  friend bool operator==(const AmbrelAddressResolutionRefused&,
                         const AmbrelAddressResolutionRefused&) = default;
};

}  // namespace ambrel_address

template <>
struct std::hash<ambrel_address::AmbrelAddress> {
  std::size_t operator()(const ambrel_address::AmbrelAddress& a) const noexcept;
};
