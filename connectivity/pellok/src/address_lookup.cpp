/*
 * Gives the failures of an address lookup their names, texts and sources. An error_domain overload
 * per code enum holds the table of names and messages, and the helper functions wrap a service's
 * error as the source of a new one that names the service. AddressLookupError stands for the
 * outcome of a whole lookup: a kind plus the errors collected on the way, which can be printed,
 * dumped for debugging or flattened into a single diagnostics::Error.
 */
#include "pellok/address_lookup.hpp"

namespace pellok {

const diagnostics::ErrorDomain& error_domain(AddressLookupErrc) noexcept {
  // A function-local static is built once, on first use and thread-safely, so the returned
  // reference stays valid for later callers.
  static const diagnostics::ErrorDomain domain{
      "AddressLookupError",
      {{AddressLookupErrc::NoServiceConfigured, "NoServiceConfigured", "No address lookup configured"},
       {AddressLookupErrc::NoResults, "NoResults",
        "All address lookup services failed or produced no results"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(AddressLookupServiceErrc) noexcept {
  static const diagnostics::ErrorDomain domain{"Error", {{AddressLookupServiceErrc::Failed, "Error", "Service failed"}}};
  return domain;
}

// The message starts with a tab and puts the name in single quotes, while the field's value
// carries its own double quotes: beacon is stored as "beacon", quotes included.
diagnostics::Error service_error(const std::string& provenance, diagnostics::Error source, std::source_location loc) {
  return diagnostics::Error(AddressLookupServiceErrc::Failed, "\tService '" + provenance + "' failed", loc)
      .with_field("provenance", "\"" + provenance + "\"")
      .with_source(std::move(source));
}

const diagnostics::ErrorDomain& error_domain(AddressLookupBuilderErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "AddressLookupBuilderError",
      {{AddressLookupBuilderErrc::EndpointClosed, "EndpointClosed", ""},
       {AddressLookupBuilderErrc::User, "User", "Service error"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(ClosedErrc) noexcept {
  static const diagnostics::ErrorDomain domain{"Closed", {{ClosedErrc::Closed, "Closed", "Endpoint is closed"}}};
  return domain;
}

// EndpointClosed has an empty text in its domain, so the wording comes from the Closed source.
// Both errors get the same location.
diagnostics::Error endpoint_closed_builder_error(std::source_location loc) {
  return diagnostics::Error(AddressLookupBuilderErrc::EndpointClosed, loc)
      .with_source(diagnostics::Error(ClosedErrc::Closed, loc));
}

diagnostics::Error user_builder_error(std::string_view provenance, diagnostics::Error source,
                                      std::source_location loc) {
  // Built by appending: a literal plus a temporary string trips g++ 12's -Wrestrict at -O3 (see
  // docs/compiler-notes.md).
  std::string message = "Service '";
  message += provenance;
  message += "' error";
  std::string quoted = "\"";
  quoted += provenance;
  quoted += '"';
  return diagnostics::Error(AddressLookupBuilderErrc::User, std::move(message), loc)
      .with_field("provenance", std::move(quoted))
      .with_source(std::move(source));
}

AddressLookupError AddressLookupError::no_service_configured(std::source_location loc) {
  return AddressLookupError(AddressLookupErrc::NoServiceConfigured, {}, diagnostics::Meta::here(loc));
}

AddressLookupError AddressLookupError::no_results(std::vector<diagnostics::Error> errors,
                                                  std::source_location loc) {
  return AddressLookupError(AddressLookupErrc::NoResults, std::move(errors), diagnostics::Meta::here(loc));
}

// The kind's message comes first, then each kept error after a line break and four spaces. Without
// errors only the message is left.
std::string AddressLookupError::to_string() const {
  std::string out = error_domain(kind_).message(static_cast<int>(kind_));
  for (const auto& e : errors_) out += "\n    " + e.to_string();
  return out;
}

std::string AddressLookupError::debug_structure() const {
  if (kind_ == AddressLookupErrc::NoServiceConfigured) {
    return "NoServiceConfigured { meta: " + meta_.to_string() + " }";
  }
  std::string out = "NoResults { errors: [";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i) out += ", ";
    out += errors_[i].debug_structure();
  }
  return out + "], meta: " + meta_.to_string() + " }";
}

// The message is the full text with the nested errors in it. Each of them is also added as a text
// field, errors[0], errors[1] and so on, so they can still be told apart.
diagnostics::Error AddressLookupError::to_error() const {
  diagnostics::Error e(error_domain(kind_), static_cast<int>(kind_), to_string());
  for (std::size_t i = 0; i < errors_.size(); ++i)
    e.with_field("errors[" + std::to_string(i) + "]", errors_[i].to_string());
  return e;
}

}  // namespace pellok
