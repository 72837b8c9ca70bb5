/*
 * Parses JSON text through strict_json and turns its errors into ThemeJsonErrc ones, carrying over
 * the key of a repeat.
 */
#include "json_document.hpp"

#include <string>

#include "strict_json/strict_json.hpp"
#include "terminal_themes/theme_json.hpp"

namespace terminal_themes::detail {

diagnostics::Result<boost::json::value> parse_document(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (doc) return std::move(*doc);
  const auto& e = doc.error();
  if (e.is(strict_json::JsonErrc::RepeatedKey)) {
    // A repeat without a "key" field falls through to InvalidJSON below.
    for (const auto& [name, value] : e.fields())
      if (name == "key") return diagnostics::Error(ThemeJsonErrc::RepeatedKey).with_field("key", value);
  }
  return diagnostics::Error(ThemeJsonErrc::InvalidJSON).with_detail(e.to_string());
}

}  // namespace terminal_themes::detail
