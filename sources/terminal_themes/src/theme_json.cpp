/*
 * Defines the theme JSON error domain and converts ANSI palettes to and from a JSON array of hex
 * strings. Writing is all or nothing, while reading keeps going past bad entries.
 */
#include "terminal_themes/theme_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "json_document.hpp"

namespace terminal_themes {

// The argument's value is unused; its type picks the overload.
const diagnostics::ErrorDomain& error_domain(ThemeJsonErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "ThemeJsonError",
      {{ThemeJsonErrc::InvalidJSON, "invalidJSON", "The text is not a JSON document"},
       {ThemeJsonErrc::RepeatedKey, "repeatedKey", "A JSON object names a key twice"},
       {ThemeJsonErrc::NotAnObject, "notAnObject", "The JSON document is not an object"},
       {ThemeJsonErrc::NotAnArray, "notAnArray", "The JSON document is not an array"},
       {ThemeJsonErrc::MissingKey, "missingKey", "A required key is missing"},
       {ThemeJsonErrc::TypeMismatch, "typeMismatch", "A key holds a value of the wrong type"},
       {ThemeJsonErrc::DataCorrupted, "dataCorrupted", "A key holds a text that names no case"}}};
  return domain;
}

std::optional<std::string> ansi_palette_json(const std::vector<TerminalColor>& palette) {
  boost::json::array out;
  out.reserve(palette.size());
  for (const auto& c : palette) {
    auto hex = hex_text(c);
    // One colour that can't be written voids the whole palette, so no shorter array gets out.
    if (!hex) return std::nullopt;
    out.emplace_back(*hex);
  }
  return boost::json::serialize(out);
}

diagnostics::Result<std::vector<std::optional<TerminalColor>>> read_ansi_palette_json(std::string_view json) {
  auto doc = detail::parse_document(json);
  if (!doc) return std::move(doc).error();
  const auto* array = doc->if_array();
  if (array == nullptr) return diagnostics::Error(ThemeJsonErrc::NotAnArray);
  // One slot per array element, so positions survive: ["#000000", 3] gives a colour and then an
  // empty optional.
  std::vector<std::optional<TerminalColor>> out;
  out.reserve(array->size());
  for (const auto& v : *array) {
    std::optional<TerminalColor> color;
    if (const auto* s = v.if_string()) {
      // Eight-digit texts pass too and keep their alpha.
      if (auto c = parse_hex(std::string_view(s->data(), s->size()))) color = *c;
    }
    out.push_back(color);
  }
  return out;
}

}  // namespace terminal_themes
