// The URL schemes that a browser's URL parser treats as special, each with the port a URL of
// that scheme means when it writes none. Relay URLs are normalised by them (relay_url.hpp), and
// the HTTP client and the relay dials take the port to connect to from them (pellok_http's
// url_port).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellok_base {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;  // none for "file"
  // Spoken over HTTP: http and https, and ws and wss, whose connections begin as HTTP.
  bool over_http = false;
};

// The special scheme `scheme` names (in lower case), or none.
[[nodiscard]] const SpecialScheme* special_scheme(std::string_view scheme);

}  // namespace pellok_base
