#pragma once
// JSON text read strictly: one document, no comments, no trailing commas, and
// no object with the same key twice. (boost::json::parse keeps the last of
// repeated keys; a document that says two things about one key is refused.)

#include <string_view>

#include <boost/json/value.hpp>

#include "diagnostics/result.hpp"

namespace terminal_themes::detail {

/// The document, or ThemeJsonErrc::InvalidJSON / repeatedKey.
diagnostics::Result<boost::json::value> parse_strict_json(std::string_view text);

}  // namespace terminal_themes::detail
