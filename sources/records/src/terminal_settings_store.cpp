/*
 * Loads the terminal settings row into a configuration value and applies changes of settings and
 * themes to the database. Loading tolerates damage: unknown enumeration texts and unusable theme
 * references give way to defaults, and the first bad reference is reported for repair. Writing is
 * strict: the settings row is read where it is needed, the request is checked, and only then is
 * anything upserted. Theme references are looked up in the catalog or among the stored user
 * themes, and a database failure during a lookup is kept apart from a theme that does not exist.
 */
#include "records/terminal_settings_store.hpp"

#include "terminal_configuration/theme_selection.hpp"
#include "terminal_configuration_columns.hpp"
#include "terminal_themes/theme_catalog.hpp"

namespace records {

namespace tc = terminal_configuration;
using tc::TerminalThemeReference;
using tc::TerminalThemeReferenceIssue;
using tc::TerminalThemeReferenceSlot;
using Slot = TerminalThemeReferenceSlot;

namespace {

// The order decides which issue a load reports when several slots are bad: Single before Light
// before Dark.
constexpr std::array kSlots = {Slot::Single, Slot::Light, Slot::Dark};

// Returns a reference into the row, so one lookup serves both reading and writing; the result must
// not outlive the row.
std::string& column_of(TerminalConfigurationRecord& row, Slot slot) {
  switch (slot) {
    case Slot::Light:
      return row.lightThemeReference;
    case Slot::Dark:
      return row.darkThemeReference;
    case Slot::Single:
      break;
  }
  return row.themeReference;
}

bool catalog_has(std::string_view id) {
  return terminal_themes::catalog_theme(id) != nullptr;
}

// Why the text stored in `slot` cannot be used, if it cannot.
std::optional<TerminalThemeReferenceIssue> judge(
    Slot slot, const std::string& text, const std::function<bool(std::string_view)>& user_theme_exists,
    TerminalThemeReference& out) {
  // Parsing comes first because only a parsed reference tells where to look for the theme. out is
  // written on success alone, so a caller must not use it when an issue is returned.
  auto ref = tc::parse_theme_reference(text);
  if (!ref) return TerminalThemeReferenceIssue::malformed(slot, text);
  if (ref->kind == TerminalThemeReference::Kind::Catalog && !catalog_has(ref->id))
    return TerminalThemeReferenceIssue::missingCatalog(slot, ref->id);
  if (ref->kind == TerminalThemeReference::Kind::User && !user_theme_exists(ref->id))
    return TerminalThemeReferenceIssue::missingUser(slot, ref->id);
  out = std::move(*ref);
  return std::nullopt;
}

StoreResult<bool> user_theme_exists(DatabaseConnection& c, std::string_view id) {
  auto n = countWhere<TerminalThemeRecord>(c, "WHERE \"id\" = ?1", id);
  if (!n) return StoreError(std::move(n).error());
  return *n > 0;
}

// A predicate over the theme table that remembers the first database failure.
struct UserThemes {
  DatabaseConnection& c;
  std::optional<diagnostics::Error> failure;
  // A failed query answers false, just as a missing theme does, because a predicate can return
  // only a bool. Callers therefore have to look at failure before they act on the answers.
  bool operator()(std::string_view id) {
    auto r = user_theme_exists(c, id);
    if (r) return *r;
    // user_theme_exists fails only with a database error, so std::get finds that alternative in
    // the StoreError.
    if (!failure) failure = std::get<diagnostics::Error>(std::move(r).error());
    return false;
  }
};

// The settings are kept under one fixed id. A missing row is a domain error, distinct from a
// failed query, and no row is created in its place.
StoreResult<TerminalConfigurationRecord> stored_row(DatabaseConnection& c) {
  auto row = fetchOne<TerminalConfigurationRecord>(c, "WHERE \"id\" = ?1", kTerminalConfigurationID);
  if (!row) return StoreError(std::move(row).error());
  if (!*row)
    return StoreError(StorageDomainError(StorageDomainError::Case::MissingConfiguration,
                                         std::string(kTerminalConfigurationID)));
  return std::move(**row);
}

StoreResult<tc::TerminalConfigurationLoadResult> load(DatabaseConnection& c,
                                                      const TerminalConfigurationRecord& row) {
  UserThemes themes{c, std::nullopt};
  // std::ref keeps the std::function from copying themes; a copy would record its failure where
  // the check below cannot see it.
  auto loaded = load_terminal_configuration(row, std::ref(themes));
  if (themes.failure) return StoreError(std::move(*themes.failure));
  return loaded;
}

// Refuses a reference whose text would not read back as itself (an empty
// identifier, or one that ends with a blank).
StoreResult<std::monostate> storable(const TerminalThemeReference& ref, Slot slot) {
  const std::string text = tc::theme_reference_text(ref);
  // Loading parses this same text, so a reference that changes on the way through it would later
  // be judged malformed or name another theme.
  auto back = tc::parse_theme_reference(text);
  if (!back || !(*back == ref))
    return StoreError(StorageDomainError::unresolvedThemeReference(
        text, TerminalThemeReferenceIssue::malformed(slot, text)));
  return std::monostate{};
}

// Refuses a reference that cannot be stored in `slot` or names no theme.
StoreResult<std::monostate> verify(DatabaseConnection& c, const TerminalThemeReference& ref, Slot slot) {
  // The text form is tested for both kinds of reference before any lookup of the theme.
  if (auto ok = storable(ref, slot); !ok) return ok;
  if (ref.kind == TerminalThemeReference::Kind::Catalog) {
    if (!catalog_has(ref.id))
      return StoreError(StorageDomainError::unresolvedThemeReference(
          tc::theme_reference_text(ref), TerminalThemeReferenceIssue::missingCatalog(slot, ref.id)));
    return std::monostate{};
  }
  auto exists = user_theme_exists(c, ref.id);
  if (!exists) return std::move(exists).error();
  if (!*exists) return StoreError(StorageDomainError(StorageDomainError::Case::MissingTheme, ref.id));
  return std::monostate{};
}

// Writes `ref` into `slot` (and the mode, when given) of the settings row.
StoreResult<std::monostate> set_reference(DatabaseConnection& c, TerminalConfigurationRecord row,
                                          const TerminalThemeReference& ref, Slot slot,
                                          std::optional<tc::TerminalThemeMode> mode, Date updatedAt) {
  // The upsert is given the whole row, so the columns not set here carry the values the caller
  // read from the database.
  column_of(row, slot) = tc::theme_reference_text(ref);
  if (mode) row.themeMode = rawValue(*mode);
  row.updatedAt = updatedAt;
  if (auto ok = upsert(c, row); !ok) return StoreError(std::move(ok).error());
  return std::monostate{};
}

StoreResult<std::monostate> select(DatabaseConnection& c, const TerminalThemeReference& ref,
                                   tc::AppColorSchemePreference scheme, Date updatedAt) {
  auto row = stored_row(c);
  if (!row) return std::move(row).error();
  // The colour scheme decides both the slot to fill and the theme mode stored with it.
  const Slot slot = tc::selection_slot(scheme);
  if (auto ok = verify(c, ref, slot); !ok) return ok;
  return set_reference(c, std::move(*row), ref, slot, tc::selection_mode(scheme), updatedAt);
}

StoreResult<std::monostate> save(DatabaseConnection& c, const TerminalThemeMutation::Save& s) {
  // The record's name, colours, palette and source are checked before the database is touched.
  if (auto issues = validate(s.theme); !issues.empty())
    return StoreError(StorageDomainError::invalidTheme(s.theme.id, std::move(issues)));
  const auto selected = TerminalThemeReference::user(s.theme.id);
  std::optional<TerminalConfigurationRecord> settings;
  if (s.selectionColorScheme) {
    // Everything that can refuse is checked before the first write.
    auto row = stored_row(c);
    if (!row) return std::move(row).error();
    settings = std::move(*row);
    // This uses storable and not verify because the theme may be new: a lookup before the upsert
    // below would report it as missing.
    if (auto ok = storable(selected, tc::selection_slot(*s.selectionColorScheme)); !ok) return ok;
  }
  auto existing = fetchOne<TerminalThemeRecord>(c, "WHERE \"id\" = ?1", s.theme.id);
  if (!existing) return StoreError(std::move(existing).error());
  TerminalThemeRecord row = s.theme;
  // Saving over an existing theme keeps its creation time, whatever the request carries.
  if (*existing) row.createdAt = (*existing)->createdAt;
  row.updatedAt = s.updatedAt;
  if (auto ok = upsert(c, row); !ok) return StoreError(std::move(ok).error());
  // settings is filled only when a colour scheme was given, which also makes the dereference below
  // valid.
  if (!settings) return std::monostate{};
  const auto scheme = *s.selectionColorScheme;
  return set_reference(c, std::move(*settings), selected, tc::selection_slot(scheme),
                       tc::selection_mode(scheme), s.updatedAt);
}

}  // namespace

tc::TerminalConfigurationLoadResult load_terminal_configuration(
    const TerminalConfigurationRecord& row, const std::function<bool(std::string_view)>& user_theme_exists) {
  // Starts from the defaults, which then serve as fallbacks for the columns that cannot be used.
  auto c = tc::TerminalConfiguration::initial(row.id);
  // Each setting from its column; an enumeration text that names no case keeps the default.
  detail::terminal_settings::for_each_setting([&](auto i) {
    using detail::terminal_settings::kColumns;
    using detail::terminal_settings::kFields;
    // field is both fallback and target: it still holds its default when loaded is called.
    auto& field = c.*std::get<i>(kFields);
    field = detail::terminal_settings::loaded(row.*std::get<i>(kColumns), field);
  });

  std::optional<TerminalThemeReferenceIssue> first;
  // column_of needs a row it may change, and row is const, so the lookup runs on a copy.
  auto stored = row;
  for (Slot slot : kSlots) {
    TerminalThemeReference ref;
    if (auto issue = judge(slot, column_of(stored, slot), user_theme_exists, ref)) {
      if (!first) first = std::move(issue);
      // A bad slot gets its default reference, so the configuration is complete even when repair
      // is needed. With a malformed Light and a missing Dark reference, both slots get defaults
      // and only the Light issue is reported.
      c.reference(slot) = tc::TerminalConfiguration::default_reference(slot);
    } else {
      c.reference(slot) = std::move(ref);
    }
  }
  if (first) return tc::TerminalConfigurationLoadResult::needsRepair(std::move(c), std::move(*first));
  return tc::TerminalConfigurationLoadResult::loaded(std::move(c));
}

StoreResult<tc::TerminalConfigurationLoadResult> load_terminal_configuration(DatabaseConnection& c) {
  auto row = stored_row(c);
  if (!row) return std::move(row).error();
  return load(c, *row);
}

StoreResult<tc::TerminalConfiguration> apply_terminal_configuration_mutation(
    DatabaseConnection& c, const TerminalConfigurationMutation& mutation, Date now) {
  auto row = stored_row(c);
  if (!row) return std::move(row).error();
  auto loaded = load(c, *row);
  if (!loaded) return std::move(loaded).error();
  // Taken whether or not the load asked for repair, so a bad stored reference does not by itself
  // block a change to another setting.
  tc::TerminalConfiguration edited = std::move(loaded->configuration);
  mutation.apply(edited);
  UserThemes themes{c, std::nullopt};
  auto exists = [&](const TerminalThemeReference& r) {
    return r.kind == TerminalThemeReference::Kind::Catalog ? catalog_has(r.id) : themes(r.id);
  };
  auto issues = tc::validate(edited, exists);
  // Tested before the issues, since a failed query has answered false and may have caused one of
  // them.
  if (themes.failure) return StoreError(std::move(*themes.failure));
  if (!issues.empty())
    return StoreError(StorageDomainError::invalidConfiguration(edited.id, std::move(issues)));
  // Copies just the mutated setting into the row as it was read. A reference text that loading
  // replaced with a default therefore stays stored as it was, and the next load reports it again.
  mutation.apply(*row, edited);
  row->updatedAt = now;
  if (auto ok = upsert(c, *row); !ok) return StoreError(std::move(ok).error());
  return edited;
}

StoreResult<std::monostate> apply_terminal_theme_mutation(DatabaseConnection& c,
                                                          const TerminalThemeMutation& mutation) {
  if (const auto* s = std::get_if<TerminalThemeMutation::Save>(&mutation.value)) return save(c, *s);
  if (const auto* s = std::get_if<TerminalThemeMutation::SelectReference>(&mutation.value))
    return select(c, s->reference, s->colorScheme, s->updatedAt);
  // The remaining alternative; std::get would throw for any other. A repair is verified like a
  // selection, but it fills the slot the request names and passes no mode, so the stored theme
  // mode stays.
  const auto& r = std::get<TerminalThemeMutation::RepairReference>(mutation.value);
  auto row = stored_row(c);
  if (!row) return std::move(row).error();
  if (auto ok = verify(c, r.reference, r.slot); !ok) return ok;
  return set_reference(c, std::move(*row), r.reference, r.slot, std::nullopt, r.updatedAt);
}

}  // namespace records
