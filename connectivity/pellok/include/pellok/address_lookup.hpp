// The error of an address lookup that failed as a whole.
#pragma once

#include <string>
#include <vector>

#include "diagnostics/error.hpp"

namespace pellok {

enum class AddressLookupErrc { NoServiceConfigured = 1, NoResults };
const diagnostics::ErrorDomain& error_domain(AddressLookupErrc) noexcept;

class AddressLookupError {
 public:
  static AddressLookupError no_service_configured(std::source_location loc = std::source_location::current());
  // `errors`: the errors of the individual services, in arrival order.
  static AddressLookupError no_results(std::vector<diagnostics::Error> errors,
                                       std::source_location loc = std::source_location::current());

  [[nodiscard]] AddressLookupErrc kind() const noexcept { return kind_; }
  [[nodiscard]] const std::vector<diagnostics::Error>& errors() const noexcept { return errors_; }
  [[nodiscard]] const diagnostics::Meta& meta() const noexcept { return meta_; }

  // "All address lookup services failed or produced no results", then each
  // error on its own line after four spaces.
  [[nodiscard]] std::string to_string() const;
  // NoResults { errors: [..], meta: .. }
  [[nodiscard]] std::string debug_structure() const;
  // As an error of the library's convention, to carry as a cause.
  [[nodiscard]] diagnostics::Error to_error() const;

 private:
  AddressLookupError(AddressLookupErrc kind, std::vector<diagnostics::Error> errors, diagnostics::Meta meta)
      : kind_(kind), errors_(std::move(errors)), meta_(std::move(meta)) {}
  AddressLookupErrc kind_;
  std::vector<diagnostics::Error> errors_;
  diagnostics::Meta meta_;
};

}  // namespace pellok
