/*
 * Reads an emulator's config text into key/value entries that keep their 1-based line numbers.
 * parse() walks the text line by line, checks each line's size and encoding before looking at its
 * content, and stops at the first bad line with an error naming it. Keys are neither interpreted
 * nor deduplicated, so repeats stay in file order for the caller to settle.
 */
#include "terminal_themes/emulator_config.hpp"

#include "encoding/unicode.hpp"
#include "encoding/utf8.hpp"

#include "theme_file_text.hpp"

namespace terminal_themes {

bool operator==(const EmulatorConfig::Entry& a, const EmulatorConfig::Entry& b) {
  return a.line == b.line && encoding::text_equal(a.key, b.key) && encoding::text_equal(a.value, b.value);
}

namespace {

// The line's text for an error: valid UTF-8, at most a line's worth of bytes.
std::string shown(std::string_view line) {
  // The cut comes first, so a character split at the limit is replaced as well.
  return encoding::replace_invalid_utf8(line.substr(0, kThemeFileMaxLineBytes));
}

// Valid UTF-8 without NUL, in one pass.
bool nul_free_utf8(std::string_view line) noexcept {
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto decoded = encoding::decode_utf8_next(line, i);
    if (!decoded) return false;
    i += decoded->len;
  }
  return true;
}

}  // namespace

diagnostics::Result<EmulatorConfig, EmulatorConfigError> EmulatorConfig::parse(std::string_view text) {
  EmulatorConfig config;
  std::size_t at = 0;
  if (text.substr(0, 3) == "\xef\xbb\xbf") at = 3;
  for (std::int64_t number = 1; at < text.size(); ++number) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::size_t next = end == text.size() ? end : end + 1;
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Since next counts the line feed, a text of exactly kThemeFileMaxBytes passes.
    if (next > kThemeFileMaxBytes)  // this line holds the first byte past the limit
      return EmulatorConfigError::invalidLine(number, shown(line));
    if (line.size() > kThemeFileMaxLineBytes || !nul_free_utf8(line))
      return EmulatorConfigError::invalidLine(number, shown(line));
    at = next;

    const std::string_view content = detail::trim_blanks(line);
    if (content.empty() || content.front() == '#') continue;
    // The first '=' splits the line, so "palette = 0=#000000" gives the key "palette" and the
    // value "0=#000000".
    const std::size_t eq = content.find('=');
    if (eq == std::string_view::npos) return EmulatorConfigError::invalidLine(number, std::string(line));
    const std::string_view key = detail::trim_blanks(content.substr(0, eq));
    std::string_view value = detail::trim_blanks(content.substr(eq + 1));
    if (key.empty()) return EmulatorConfigError::emptyKey(number);
    // Checked before the push: kThemeFileMaxEntries entries fit and the next is refused. Blank and
    // comment lines don't count.
    if (config.entries.size() == kThemeFileMaxEntries)
      return EmulatorConfigError::invalidLine(number, std::string(line));
    // One outer pair of quotes goes after trimming, so blanks inside it survive; a lone quote is
    // too short and stays.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    config.entries.push_back({std::string(key), number, std::string(value)});
  }
  return config;
}

}  // namespace terminal_themes
