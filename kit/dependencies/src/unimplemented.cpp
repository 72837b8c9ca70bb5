/*
 * Builds the message, error and exception for an operation that has no implementation, and reports
 * the matching issue. They share the text from `unimplemented_message`, so a log line and an error
 * read alike. The operation's name also travels apart from the text, so callers need not parse it.
 */
#include "dependencies/unimplemented.hpp"

#include "diagnostics/issue.hpp"

namespace dependencies {

// "PresenceClient" and "open" give "Unimplemented: 'PresenceClient.open'".
std::string unimplemented_message(std::string_view client, std::string_view operation) {
  std::string out = "Unimplemented: '";
  out += client;
  out += '.';
  out += operation;
  out += '\'';
  return out;
}

const diagnostics::ErrorDomain& error_domain(DependencyErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "DependencyError", {{DependencyErrc::Unimplemented, "Unimplemented", "Unimplemented operation"}}};
  return domain;
}

diagnostics::Error unimplemented_error(std::string_view client, std::string_view operation,
                                       std::source_location loc) {
  return diagnostics::Error(DependencyErrc::Unimplemented, unimplemented_message(client, operation), loc)
      .with_field("operation", std::string(operation));
}

// Empty for an error of another code and for one without the "operation" field.
std::optional<std::string> unimplemented_operation(const diagnostics::Error& error) {
  if (!error.is(DependencyErrc::Unimplemented)) return std::nullopt;
  for (const auto& [name, value] : error.fields())
    if (name == "operation") return value;
  return std::nullopt;
}

// The base is initialized first, so the message reads both strings before they are moved from.
UnimplementedOperation::UnimplementedOperation(std::string client, std::string operation)
    : std::logic_error(unimplemented_message(client, operation)),
      client_(std::move(client)),
      operation_(std::move(operation)) {}

namespace detail {
void report_unimplemented(const std::string& client, const std::string& operation,
                          const std::source_location& loc) {
  diagnostics::report_issue(unimplemented_message(client, operation), loc);
}
}  // namespace detail

}  // namespace dependencies
