/*
 * Builds the stored row of a configuration value: the plain settings go through the shared tuples,
 * while the id, the three theme references and the update time, which have no entry there, are set
 * one by one.
 */
#include "records/terminal_configuration_record.hpp"

#include "terminal_configuration_columns.hpp"

namespace records {

TerminalConfigurationRecord TerminalConfigurationRecord::from(
    const terminal_configuration::TerminalConfiguration& c, Date updatedAt) {
  using terminal_configuration::theme_reference_text;
  TerminalConfigurationRecord r;
  r.id = c.id;
  detail::terminal_settings::for_each_setting([&](auto i) {
    using detail::terminal_settings::kColumns;
    using detail::terminal_settings::kFields;
    r.*std::get<i>(kColumns) = detail::terminal_settings::stored(c.*std::get<i>(kFields));
  });
  // References are stored as text, which load_terminal_configuration parses again.
  r.themeReference = theme_reference_text(c.themeReference);
  r.lightThemeReference = theme_reference_text(c.lightThemeReference);
  r.darkThemeReference = theme_reference_text(c.darkThemeReference);
  r.updatedAt = updatedAt;
  return r;
}

}  // namespace records
