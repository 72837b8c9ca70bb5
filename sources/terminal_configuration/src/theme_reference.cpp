/*
 * Turns stored text into a theme reference and back, and defines equality and hashing for
 * references. Parsing refuses bad text at the first failing check, then splits off the prefix and
 * keeps the rest unchanged as the identifier. Printing joins the two again without checking the
 * identifier.
 */
#include "terminal_configuration/theme_reference.hpp"

#include "encoding/unicode.hpp"
#include "encoding/utf8.hpp"

namespace terminal_configuration {

namespace {

constexpr std::string_view kCatalogPrefix = "catalog:";
constexpr std::string_view kUserPrefix = "user:";

bool starts_with_white_space(std::string_view s) {
  auto c = encoding::decode_utf8_next(s, 0);
  return c && encoding::is_white_space(c->cp);
}

// Needs non-empty text: with size 0 the subtraction below would wrap. The parser refuses empty
// text before calling this.
bool ends_with_white_space(std::string_view s) {
  // Step back over continuation bytes to the last character's first byte.
  std::size_t i = s.size() - 1;
  // A UTF-8 character has at most three continuation bytes, hence the limit. For U+3000, stored as
  // E3 80 80, the index moves back twice and stops on E3.
  for (int n = 0; n < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; ++n) --i;
  auto c = encoding::decode_utf8_next(s, i);
  // The decoded character must end exactly at the end of the text, otherwise it is not the last
  // one.
  return c && i + c->len == s.size() && encoding::is_white_space(c->cp);
}

}  // namespace

bool operator==(const TerminalThemeReference& a, const TerminalThemeReference& b) {
  return a.kind == b.kind && encoding::text_equal(a.id, b.id);
}

diagnostics::Result<TerminalThemeReference, TerminalThemeReferenceParseError> parse_theme_reference(
    std::string_view text) {
  using Case = TerminalThemeReferenceParseError::Case;
  auto refuse = [&](Case c) { return TerminalThemeReferenceParseError{c, std::string(text)}; };
  if (text.empty()) return refuse(Case::Empty);
  if (starts_with_white_space(text) || ends_with_white_space(text))
    return refuse(Case::LeadingOrTrailingWhitespace);
  TerminalThemeReference::Kind kind;
  std::string_view payload;
  // substr cuts its count to the available length, so text shorter than the prefix simply compares
  // unequal.
  if (text.substr(0, kCatalogPrefix.size()) == kCatalogPrefix) {
    kind = TerminalThemeReference::Kind::Catalog;
    payload = text.substr(kCatalogPrefix.size());
  } else if (text.substr(0, kUserPrefix.size()) == kUserPrefix) {
    kind = TerminalThemeReference::Kind::User;
    payload = text.substr(kUserPrefix.size());
  } else {
    return refuse(Case::UnknownPrefix);
  }
  if (payload.empty()) return refuse(Case::MissingPayload);
  return TerminalThemeReference{kind, std::string(payload)};
}

std::string theme_reference_text(const TerminalThemeReference& r) {
  std::string out(r.kind == TerminalThemeReference::Kind::Catalog ? kCatalogPrefix : kUserPrefix);
  out += r.id;
  return out;
}

}  // namespace terminal_configuration

std::size_t std::hash<terminal_configuration::TerminalThemeReference>::operator()(
    const terminal_configuration::TerminalThemeReference& r) const noexcept {
  // Equal references have equal NFC forms: hash that form.
  const std::size_t h = std::hash<std::string>{}(encoding::nfc(r.id));
  // Mixing in the kind lets a catalog and a user reference with the same identifier hash
  // differently; the unsigned arithmetic may wrap.
  return h ^ (static_cast<std::size_t>(r.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
