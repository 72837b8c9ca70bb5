#pragma once
// A theme file's or palette's JSON text as a document, read by the kit's strict
// reader (no repeated key, no number beyond a double), with its refusals in the
// theme's own error terms.

#include <string_view>

#include <boost/json/value.hpp>

#include "diagnostics/result.hpp"

namespace terminal_themes::detail {

/// The document; ThemeJsonErrc::RepeatedKey (field "key") for a key named twice
/// in one object, ThemeJsonErrc::InvalidJSON (the reason as detail) otherwise.
diagnostics::Result<boost::json::value> parse_document(std::string_view text);

}  // namespace terminal_themes::detail
