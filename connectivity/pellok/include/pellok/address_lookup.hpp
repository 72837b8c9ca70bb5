// Address-lookup services (a discovery relay's publisher and resolver, say): what each one
// publishes and resolves, the results of a resolve, and the error of a lookup that failed as a
// whole.
//
// Threads: a service may be called from any task; the stream a resolve returns is read by one
// coroutine, and dropping it stops the service's work for that resolve.
#pragma once

#include <optional>
#include <source_location>
#include <string_view>
#include <string>
#include <vector>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/key.hpp"
#include "pellok_dns/endpoint_info.hpp"

// Defined in runtime/stream.hpp, which code that makes or reads a resolve's stream includes;
// code that only names a service or its errors parses none of the waiting machinery.
namespace runtime {
template <class T>
class AsyncStream;
}  // namespace runtime

namespace pellok {

using pellok_base::EndpointData;
using pellok_base::EndpointId;
using pellok_dns::EndpointInfo;

// One answer of a service: what it found, and the short text naming the service ("beacon").
struct AddressLookupItem {
  EndpointInfo endpoint_info;
  std::string provenance;
  friend bool operator==(const AddressLookupItem&, const AddressLookupItem&) = default;
};

// The failure of one service, a diagnostics::Error of this domain: the text "\tService '<p>'
// failed", the field "provenance", and the service's own error as the cause.
enum class AddressLookupServiceErrc { Failed = 1 };
const diagnostics::ErrorDomain& error_domain(AddressLookupServiceErrc) noexcept;
[[nodiscard]] diagnostics::Error service_error(const std::string& provenance, diagnostics::Error source,
                                               std::source_location loc = std::source_location::current());

using AddressLookupResult = diagnostics::Result<AddressLookupItem>;
using AddressLookupStream = runtime::AsyncStream<AddressLookupResult>;

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // Takes this endpoint's data to publish; the result is not read.
  virtual void publish(const EndpointData& data) = 0;
  // A stream of results for `id`, or none when this service does not resolve.
  virtual std::optional<AddressLookupStream> resolve(const EndpointId& id) = 0;
};

// Why an address-lookup service could not be built for an endpoint: the endpoint is closed
// (its cause is a ClosedErrc error), or the service's own builder failed (User: the text names
// the service, the cause is the builder's error).
enum class AddressLookupBuilderErrc { EndpointClosed = 1, User };
const diagnostics::ErrorDomain& error_domain(AddressLookupBuilderErrc) noexcept;
// The endpoint is closed.
enum class ClosedErrc { Closed = 1 };
const diagnostics::ErrorDomain& error_domain(ClosedErrc) noexcept;

// EndpointClosed with its cause.
[[nodiscard]] diagnostics::Error endpoint_closed_builder_error(
    std::source_location loc = std::source_location::current());
// User: "Service '<provenance>' error", caused by `source`.
[[nodiscard]] diagnostics::Error user_builder_error(std::string_view provenance, diagnostics::Error source,
                                                   std::source_location loc = std::source_location::current());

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
