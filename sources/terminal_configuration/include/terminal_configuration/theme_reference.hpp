#pragma once
// Theme references: how the terminal settings name a theme, in the built-in
// catalog or among the user's themes, and the text form the settings table
// stores.
//
// Text form: "catalog:" or "user:" followed by the identifier, which may hold
// ":" itself ("user:a:b" is the user theme "a:b"). Parsing checks, in this
// order, and each error carries the whole text:
//   empty                        ""
//   leadingOrTrailingWhitespace  the first or last character is White_Space
//   unknownPrefix                neither "catalog:" nor "user:" begins it
//   missingPayload               nothing follows the prefix
// A reference whose identifier is not empty and neither begins nor ends with
// White_Space prints to text that parses back to it.
//
// Threads: plain values; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/result.hpp"

namespace terminal_configuration {

struct TerminalThemeReference {
  enum class Kind { Catalog, User };
  Kind kind = Kind::Catalog;
  std::string id;  ///< the catalog identifier, or the `id` of a theme row

  static TerminalThemeReference catalog(std::string id) { return {Kind::Catalog, std::move(id)}; }
  static TerminalThemeReference user(std::string id) { return {Kind::User, std::move(id)}; }

  /// Same kind and identifiers equal as Unicode text.
  friend bool operator==(const TerminalThemeReference& a, const TerminalThemeReference& b);
};

struct TerminalThemeReferenceParseError {
  enum class Case { Empty, LeadingOrTrailingWhitespace, UnknownPrefix, MissingPayload };
  Case kind = Case::Empty;
  std::string text;  ///< the whole text refused (empty for `empty`)
  friend bool operator==(const TerminalThemeReferenceParseError&,
                         const TerminalThemeReferenceParseError&) = default;
};

/// The reference a stored text names.
diagnostics::Result<TerminalThemeReference, TerminalThemeReferenceParseError> parse_theme_reference(
    std::string_view text);
/// The text form of a reference.
std::string theme_reference_text(const TerminalThemeReference& reference);

/// Which of the three references of the terminal settings is meant.
enum class TerminalThemeReferenceSlot { Single, Light, Dark };

/// Why the reference stored in one slot cannot be used.
struct TerminalThemeReferenceIssue {
  enum class Case { Malformed, MissingCatalog, MissingUser };
  Case kind = Case::Malformed;
  TerminalThemeReferenceSlot slot = TerminalThemeReferenceSlot::Single;
  std::string text;  ///< the stored text (malformed) or the identifier (missing…)

  static TerminalThemeReferenceIssue malformed(TerminalThemeReferenceSlot slot, std::string rawValue) {
    return {Case::Malformed, slot, std::move(rawValue)};
  }
  static TerminalThemeReferenceIssue missingCatalog(TerminalThemeReferenceSlot slot, std::string id) {
    return {Case::MissingCatalog, slot, std::move(id)};
  }
  static TerminalThemeReferenceIssue missingUser(TerminalThemeReferenceSlot slot, std::string id) {
    return {Case::MissingUser, slot, std::move(id)};
  }
  friend bool operator==(const TerminalThemeReferenceIssue&, const TerminalThemeReferenceIssue&) = default;
};

}  // namespace terminal_configuration

template <>
struct std::hash<terminal_configuration::TerminalThemeReference> {
  std::size_t operator()(const terminal_configuration::TerminalThemeReference& r) const noexcept;
};
