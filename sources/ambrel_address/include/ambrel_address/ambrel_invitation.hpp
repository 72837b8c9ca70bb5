// An invitation code: 10 random bytes written as 16 z-base-32 letters, shown in
// four groups of four and carried in the sharing web page's address. The code
// is secret: no printed form shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "redaction/secret_text.hpp"

namespace ambrel_address {

// The page that receives invitations.
inline constexpr std::string_view kSharingWebPage = "https://kestrune.net/ambrel/invite";

class AmbrelInvitation {
 public:
  // None unless exactly 10 bytes.
  static std::optional<AmbrelInvitation> fromRandomBytes(std::span<const std::uint8_t> randomBytes);

  [[nodiscard]] const redaction::SecretText& code() const noexcept { return code_; }
  // "abcd-efgh-ijkm-nopq"
  [[nodiscard]] std::string groupedCode() const;
  // The sharing web page with the grouped code as its fragment.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::string description() const { return "AmbrelInvitation(code: <redacted>)"; }

  friend bool operator==(const AmbrelInvitation&, const AmbrelInvitation&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AmbrelInvitation& i) {
    return os << i.description();
  }

 private:
  explicit AmbrelInvitation(redaction::SecretText code) : code_(std::move(code)) {}
  redaction::SecretText code_;
};

// Groups of four characters joined by "-"; a shorter last group when the length
// is not a multiple of four.
[[nodiscard]] std::string groupCode(std::string_view code);

}  // namespace ambrel_address

template <>
struct std::hash<ambrel_address::AmbrelInvitation> {
  std::size_t operator()(const ambrel_address::AmbrelInvitation& i) const noexcept;
};
