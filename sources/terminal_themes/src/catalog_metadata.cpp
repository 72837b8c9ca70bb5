/*
 * Writes catalog metadata as JSON text and reads it back. Decoding parses the document, requires
 * an object, then fetches each key through string_at, with case_at on top for the three
 * enumerations; the first failure is returned at once.
 */
#include "terminal_themes/catalog_metadata.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "encoding/unicode.hpp"
#include "json_document.hpp"
#include "terminal_themes/theme_json.hpp"

namespace terminal_themes {

namespace json = boost::json;

// Written out because a defaulted comparison would compare searchText byte by byte instead of
// through text_equal.
bool operator==(const TerminalThemeCatalogMetadata& a, const TerminalThemeCatalogMetadata& b) {
  return a.appearance == b.appearance && a.contrastGrade == b.contrastGrade && a.primaryHue == b.primaryHue &&
         encoding::text_equal(a.searchText, b.searchText);
}

std::string encode_catalog_metadata(const TerminalThemeCatalogMetadata& m) {
  // Serialised by hand so the keys keep their order whatever the object does.
  std::string out = "{\"appearance\":";
  out += json::serialize(json::string(rawValue(m.appearance)));
  out += ",\"contrastGrade\":";
  out += json::serialize(json::string(rawValue(m.contrastGrade)));
  out += ",\"primaryHue\":";
  out += json::serialize(json::string(rawValue(m.primaryHue)));
  out += ",\"searchText\":";
  // serialize adds the quotes and escapes, so a search text holding a quotation mark or line break
  // still gives valid JSON.
  out += json::serialize(json::string(m.searchText));
  out += "}";
  return out;
}

namespace {

// The view returned points into the object's own string, so it must not outlive the parsed
// document. A JSON null is present but no string, hence TypeMismatch and not MissingKey.
diagnostics::Result<std::string_view> string_at(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return diagnostics::Error(ThemeJsonErrc::MissingKey).with_field("key", std::string(key));
  const auto* s = v->if_string();
  if (s == nullptr)
    return diagnostics::Error(ThemeJsonErrc::TypeMismatch).with_field("key", std::string(key));
  return std::string_view(s->data(), s->size());
}

// from_raw maps a raw string to an optional enumerator; an empty result becomes DataCorrupted,
// while errors from string_at pass through unchanged.
template <class E, class F>
diagnostics::Result<E> case_at(const json::object& o, std::string_view key, F from_raw) {
  auto text = string_at(o, key);
  if (!text) return std::move(text).error();
  auto e = from_raw(*text);
  if (!e) return diagnostics::Error(ThemeJsonErrc::DataCorrupted).with_field("key", std::string(key));
  return *e;
}

}  // namespace

diagnostics::Result<TerminalThemeCatalogMetadata> decode_catalog_metadata(std::string_view text) {
  auto doc = detail::parse_document(text);
  if (!doc) return std::move(doc).error();
  const auto* o = doc->if_object();
  if (o == nullptr) return diagnostics::Error(ThemeJsonErrc::NotAnObject);
  TerminalThemeCatalogMetadata m;
  // The order of these checks decides which error is reported: with contrastGrade absent and
  // primaryHue null, the result is MissingKey for contrastGrade.
  auto appearance = case_at<TerminalThemeCatalogAppearance>(*o, "appearance", catalogAppearance);
  if (!appearance) return std::move(appearance).error();
  auto grade = case_at<TerminalThemeCatalogContrastGrade>(*o, "contrastGrade", catalogContrastGrade);
  if (!grade) return std::move(grade).error();
  auto hue = case_at<TerminalThemeCatalogPrimaryHue>(*o, "primaryHue", catalogPrimaryHue);
  if (!hue) return std::move(hue).error();
  auto search = string_at(*o, "searchText");
  if (!search) return std::move(search).error();
  // The search text is copied here because its view ends with doc. The values are positional and
  // must follow the order of the struct's fields.
  return TerminalThemeCatalogMetadata{*appearance, *grade, *hue, std::string(*search)};
}

}  // namespace terminal_themes
