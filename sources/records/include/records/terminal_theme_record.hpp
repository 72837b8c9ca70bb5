#pragma once
// "terminalThemeRecords": the themes the user keeps (made or imported), one
// row per theme: colours as hex text, the ANSI palette as a JSON array of hex
// strings, the source, where the theme came from, and when the row was made
// and last changed.
//
// `source` is plain text: a row may name no source, which validation reports
// (invalidSource) as it reports a blank name, a colour text that does not read
// and a palette that is not 16 readable colours.

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/storage_domain_error.hpp"
#include "records/table.hpp"
#include "terminal_themes/emulator_config.hpp"
#include "terminal_themes/terminal_theme.hpp"

namespace records {

enum class TerminalThemeRecordSource { Imported, User };
template <>
struct EnumCases<TerminalThemeRecordSource> {
  static constexpr std::array cases{
      EnumCase<TerminalThemeRecordSource>{TerminalThemeRecordSource::Imported, "imported"},
      EnumCase<TerminalThemeRecordSource>{TerminalThemeRecordSource::User, "user"}};
};

template <class Key>
struct TerminalThemeRecordFields {
  Key id{};
  std::string name;
  std::string foregroundHex;
  std::string backgroundHex;
  std::string cursorHex;
  std::string cursorTextHex;
  std::string selectionHex;
  std::optional<std::string> selectionForegroundHex;
  std::string ansiPaletteJSON;
  std::string source;  ///< raw value of a TerminalThemeRecordSource
  std::optional<std::string> provenanceCatalogID;
  std::optional<std::string> provenanceName;
  std::optional<std::string> provenanceSourceName;
  std::optional<std::string> provenanceUpstreamCommit;
  Date createdAt{};
  Date updatedAt{};

  static constexpr auto columns() {
    using F = TerminalThemeRecordFields;
    return std::tuple{column("id", &F::id),
                      column("name", &F::name),
                      column("foregroundHex", &F::foregroundHex),
                      column("backgroundHex", &F::backgroundHex),
                      column("cursorHex", &F::cursorHex),
                      column("cursorTextHex", &F::cursorTextHex),
                      column("selectionHex", &F::selectionHex),
                      column("selectionForegroundHex", &F::selectionForegroundHex),
                      column("ansiPaletteJSON", &F::ansiPaletteJSON),
                      column("source", &F::source),
                      column("provenanceCatalogID", &F::provenanceCatalogID),
                      column("provenanceName", &F::provenanceName),
                      column("provenanceSourceName", &F::provenanceSourceName),
                      column("provenanceUpstreamCommit", &F::provenanceUpstreamCommit),
                      column("createdAt", &F::createdAt),
                      column("updatedAt", &F::updatedAt)};
  }
};

struct TerminalThemeRecord : TerminalThemeRecordFields<std::string> {
  static constexpr std::string_view tableName = "terminalThemeRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<TerminalThemeRecord, TerminalThemeRecordFields>;

  /// The row of a valid theme (no provenance); invalidTheme with the theme's
  /// issues otherwise.
  static diagnostics::Result<TerminalThemeRecord, StorageDomainError> from(
      const terminal_themes::TerminalTheme& theme, TerminalThemeRecordSource source, Date createdAt,
      Date updatedAt);
  /// The theme the row holds; invalidTheme with the row's issues when it is not valid.
  diagnostics::Result<terminal_themes::TerminalTheme, StorageDomainError> theme() const;

  friend bool operator==(const TerminalThemeRecord& a, const TerminalThemeRecord& b) {
    return rowsEqual(a, b);
  }
};

/// The issues of a stored theme, in declaration order, each at most once.
std::vector<terminal_themes::TerminalThemeValidationIssue> validate(const TerminalThemeRecord& row);

/// A theme file imported as a row: a new identifier, the caller's name, source
/// `imported`, made and changed at `now`. Fails with the file's error; the row
/// is not validated (saving it does that).
diagnostics::Result<TerminalThemeRecord, terminal_themes::EmulatorConfigError> import_theme_file(
    std::string_view text, std::string name, Date now);

}  // namespace records
