// One lookup of a remote across every address-lookup service: the services' result streams
// merged into one. Items come out as soon as any service finds one; a service's error is kept
// and reported only when no service found anything: NoResults with the errors in arrival order
// once every stream ended (NoServiceConfigured at once without any service).
//
// Threads: read by one coroutine (the remote's actor). next() is cancel-safe: a result a
// service produced while a next() was being cancelled is kept for the following call.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "pellok/address_lookup.hpp"
#include "runtime/stream.hpp"

namespace pellok {

class AddressLookupMerge {
 public:
  using Next = std::variant<AddressLookupItem, AddressLookupError>;

  // The no-service form.
  AddressLookupMerge() = default;
  // One slot per stream, in service order.
  explicit AddressLookupMerge(std::vector<AddressLookupStream> streams);

  // Asks each service to resolve `id`; a service that does not resolve gets no slot. Without
  // any configured service, the no-service form.
  static AddressLookupMerge start(const std::vector<std::shared_ptr<AddressLookup>>& services, const EndpointId& id);

  // The next item or the lookup's error; none once the lookup is over.
  runtime::Awaitable<std::optional<Next>> next();

 private:
  struct Slot {
    std::optional<AddressLookupStream> stream;
    // What the stream gave while another slot won: a result, or its end.
    std::optional<std::optional<AddressLookupResult>> pending;
  };
  runtime::Awaitable<void> poll_slot(std::size_t k);
  // Takes the first slot's pending result in slot order; true when it yields `out`.
  bool take_pending(std::optional<Next>& out);

  bool no_service_ = true;
  bool finished_ = false;
  bool item_delivered_ = false;
  std::vector<Slot> slots_;
  std::size_t live_ = 0;
  std::vector<diagnostics::Error> errors_;
};

}  // namespace pellok
