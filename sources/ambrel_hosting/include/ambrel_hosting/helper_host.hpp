// What the hosting service publishes about itself under "ambrelHelperHost",
// for the menu, the share window, the presence client and the endpoints.
#pragma once

#include <optional>
#include <string>

namespace user_defaults {
class UserDefaults;
}

namespace ambrel_hosting {

/// What the hosting service publishes about itself under "ambrelHelperHost":
/// JSON {"account": ..., "host": ...}, both strings, stored as a data value.
struct AmbrelHelperHost {
  std::string account;
  std::string host;
  bool operator==(const AmbrelHelperHost&) const = default;
};
inline constexpr const char* kHelperHostKey = "ambrelHelperHost";
/// The published value; none when absent or when it does not decode.
std::optional<AmbrelHelperHost> helper_host(const user_defaults::UserDefaults& defaults);
/// Publishes `host`, or removes the value for none.
void publish_helper_host(user_defaults::UserDefaults& defaults, const std::optional<AmbrelHelperHost>& host);

}  // namespace ambrel_hosting
