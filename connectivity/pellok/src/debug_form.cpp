/*
 * Builds debug text by appending to a string. DebugStruct notes in any_ whether a field was
 * written, and this decides between an opening brace and a separator.
 */
#include "debug_form.hpp"

namespace pellok {

namespace {
// Indents every line but the first by four spaces, for a value nested in an alternate form.
std::string indented(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    // A nested value already carries its own indentation, so each level of nesting adds four more
    // spaces.
    if (c == '\n') out += "    ";
  }
  return out;
}
}  // namespace

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
  if (alternate_) {
    out_ += any_ ? "\n    " : " {\n    ";
    out_ += name;
    out_ += ": ";
    out_ += indented(value);
    out_ += ",";
  } else {
    out_ += any_ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += value;
  }
  any_ = true;
  return *this;
}

std::string DebugStruct::finish() const {
  // The opening brace comes from the first field, so a record without fields is just its name.
  if (!any_) return out_;
  return out_ + (alternate_ ? "\n}" : " }");
}

// Items 1 and 2 give "[1, 2]" in plain form; in the alternate form the last item has a comma too.
std::string debug_list(const std::vector<std::string>& items, bool alternate) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (alternate) {
      out += "\n    " + indented(items[i]) + ",";
    } else {
      if (i) out += ", ";
      out += items[i];
    }
  }
  return out + (alternate ? "\n]" : "]");
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + *value + ")" : std::string("None");
}

std::string debug_tuple(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "(";
  out += value;
  out += ")";
  return out;
}

}  // namespace pellok
