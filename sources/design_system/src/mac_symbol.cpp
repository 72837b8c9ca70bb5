/*
 * Picks a symbol name for a device model by comparing its lower-cased text with a table of
 * prefixes, and falls back to a generic computer when nothing matches.
 */
#include "design_system/mac_symbol.hpp"

#include <array>
#include <utility>

namespace design_system {

namespace {

constexpr std::string_view fallback = "desktopcomputer";

// Keys must be in lower case, because the model text is lowered before the comparison. The first
// match wins, so a longer prefix has to stand before a shorter one that it begins with.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> prefixes{{
    {"com.apple.macbook", "macbook"},
    {"macbook", "macbook"},
    {"com.apple.macmini", "macmini"},
    {"macmini", "macmini"},
    {"com.apple.macstudio", "macstudio"},
    {"com.apple.macpro", "macpro.gen3"},
    {"macpro", "macpro.gen3"},
}};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_device_model(std::string_view) {
  return std::nullopt;
}

std::string mac_symbol(std::optional<std::string_view> model) {
  return mac_symbol(model, &resolve_device_model);
}

// An empty resolver, or one without an answer, leaves the model text itself to be matched.
// "MacBookPro18,3" becomes "macbookpro18,3" and gives "macbook"; "Mac14,2" matches no prefix and
// gives the fallback.
std::string mac_symbol(std::optional<std::string_view> model, const DeviceModelResolver& resolve) {
  if (!model || model->empty()) return std::string(fallback);
  std::optional<std::string> resolved = resolve ? resolve(*model) : std::nullopt;
  const std::string text = ascii_lower(resolved ? std::string_view(*resolved) : *model);
  for (const auto& [prefix, symbol] : prefixes) {
    if (text.starts_with(prefix)) return std::string(symbol);
  }
  return std::string(fallback);
}

}  // namespace design_system
