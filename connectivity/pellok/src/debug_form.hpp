// The text forms that the socket's types print for logs and diagnostics: a record as its name
// and its fields in order, lists in brackets, optional values as Some(..) or None. The plain
// form is one line; the alternate form puts each field on a line of its own, indented by four
// spaces and followed by a comma.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellok {

class DebugStruct {
 public:
  DebugStruct(std::string_view name, bool alternate) : alternate_(alternate), out_(name) {}
  // `value` is the field's own text form (in the same mode).
  DebugStruct& field(std::string_view name, std::string_view value);
  [[nodiscard]] std::string finish() const;

 private:
  bool alternate_;
  bool any_ = false;
  std::string out_;
};

// [a, b] (plain) or one element a line (alternate).
std::string debug_list(const std::vector<std::string>& items, bool alternate);
// Some(value) or None.
std::string debug_option(const std::optional<std::string>& value);
// A record written as a tuple: Name(value).
std::string debug_tuple(std::string_view name, std::string_view value);

}  // namespace pellok
