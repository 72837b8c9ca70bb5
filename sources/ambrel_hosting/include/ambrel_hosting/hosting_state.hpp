// The hosting state as a person sees it: off, starting, on at an address,
// waiting for the login item's approval, or failed with a message.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace ambrel_hosting {

struct AmbrelHosting {
  struct NeedsApproval {
    friend bool operator==(const NeedsApproval&, const NeedsApproval&) = default;
  };
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
  };
  enum class Case { Failed, On, NeedsApproval, Off, Starting };
  /// In declaration order: failed (the message shown), on (the hosted address),
  /// needsApproval, off, starting.
  using Value = std::variant<std::string, ambrel_address::AmbrelAddress, NeedsApproval, Off, Starting>;
  Value value;

  explicit AmbrelHosting(Value v) : value(std::move(v)) {}
  /// Hosting is wanted but does not work; `message` is for the person.
  static AmbrelHosting failed(std::string message) { return AmbrelHosting(Value(std::in_place_index<0>, std::move(message))); }
  /// The helper hosts this computer at `address` for the followed account.
  static AmbrelHosting on(ambrel_address::AmbrelAddress address) {
    return AmbrelHosting(Value(std::in_place_index<1>, std::move(address)));
  }
  /// The login item waits for the person's approval.
  static AmbrelHosting needs_approval() { return AmbrelHosting(Value(NeedsApproval{})); }
  /// Not registered, or the reach switch is off.
  static AmbrelHosting off() { return AmbrelHosting(Value(Off{})); }
  /// A start is under way (no operation of the endpoints answers it).
  static AmbrelHosting starting() { return AmbrelHosting(Value(Starting{})); }

  Case kind() const noexcept { return static_cast<Case>(value.index()); }

  /// The case accessors in declaration order.
  static const std::vector<sync_runtime_models::AnyCasePath<AmbrelHosting>>& allCasePaths() {
    static const std::vector<sync_runtime_models::AnyCasePath<AmbrelHosting>> paths = {
        {"failed", 0}, {"on", 1}, {"needsApproval", 2}, {"off", 3}, {"starting", 4}};
    return paths;
  }

  friend bool operator==(const AmbrelHosting& a, const AmbrelHosting& b) { return a.value == b.value; }
};

namespace ambrel_hosting_cases {
inline constexpr sync_runtime_models::CasePath<AmbrelHosting, 0> failed{"failed"};
inline constexpr sync_runtime_models::CasePath<AmbrelHosting, 1> on{"on"};
inline constexpr sync_runtime_models::CasePath<AmbrelHosting, 2> needsApproval{"needsApproval"};
inline constexpr sync_runtime_models::CasePath<AmbrelHosting, 3> off{"off"};
inline constexpr sync_runtime_models::CasePath<AmbrelHosting, 4> starting{"starting"};
}  // namespace ambrel_hosting_cases

}  // namespace ambrel_hosting
