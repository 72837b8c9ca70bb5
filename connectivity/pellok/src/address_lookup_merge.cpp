/*
 * Polls the services' streams side by side and passes their results on through each slot's pending
 * field. next() drains those fields first and starts a poll per open stream only when they gave no
 * item; poll_slot leaves its outcome in its slot instead of returning it. live_ counts the streams
 * not yet seen to end, and at zero the lookup is settled.
 */
#include "address_lookup_merge.hpp"

#include "runtime/errors.hpp"
#include "runtime/select.hpp"

namespace pellok {

AddressLookupMerge::AddressLookupMerge(std::vector<AddressLookupStream> streams) : no_service_(false) {
  slots_.reserve(streams.size());
  for (auto& s : streams) slots_.push_back(Slot{std::move(s), std::nullopt});
  live_ = slots_.size();
}

AddressLookupMerge AddressLookupMerge::start(const std::vector<std::shared_ptr<AddressLookup>>& services,
                                             const EndpointId& id) {
  if (services.empty()) return AddressLookupMerge();
  std::vector<AddressLookupStream> streams;
  for (const auto& s : services) {
    if (auto stream = s->resolve(id)) streams.push_back(std::move(*stream));
  }
  // If services exist but none resolves the id, there are no slots and live_ is 0, so next() gives
  // NoResults with an empty error list.
  return AddressLookupMerge(std::move(streams));
}

runtime::Awaitable<void> AddressLookupMerge::poll_slot(std::size_t k) {
  auto& slot = slots_[k];
  std::optional<AddressLookupResult> r;
  try {
    r = co_await slot.stream->next();
  } catch (...) {
    // A service that breaks off counts as ended; a cancellation is the caller's.
    if (runtime::is_cancellation(std::current_exception())) throw;
    r.reset();
  }
  // The outer optional is set even when r is empty: a pending field with nothing inside means that
  // the stream has ended.
  slot.pending.emplace(std::move(r));
}

bool AddressLookupMerge::take_pending(std::optional<Next>& out) {
  for (auto& slot : slots_) {
    if (!slot.pending) continue;
    auto result = std::move(*slot.pending);
    slot.pending.reset();
    if (!result) {
      slot.stream.reset();
      --live_;
      continue;
    }
    if (*result) {
      item_delivered_ = true;
      out.emplace(std::in_place_index<0>, std::move(**result));
      // Later slots keep what they have pending, and the next call hands it out before polling
      // again.
      return true;
    }
    errors_.push_back(std::move(*result).error());
  }
  return false;
}

runtime::Awaitable<std::optional<AddressLookupMerge::Next>> AddressLookupMerge::next() {
  if (finished_) co_return std::nullopt;
  if (no_service_) {
    finished_ = true;
    co_return Next(AddressLookupError::no_service_configured());
  }
  for (;;) {
    std::optional<Next> out;
    if (take_pending(out)) co_return out;
    // Here no slot has anything pending, so the polls below cannot overwrite a result.
    if (live_ == 0) break;
    std::vector<runtime::Awaitable<void>> branches;
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k].stream) branches.push_back(poll_slot(k));
    }
    co_await runtime::select_any(std::move(branches));
  }
  finished_ = true;
  if (item_delivered_) co_return std::nullopt;
  co_return Next(AddressLookupError::no_results(std::move(errors_)));
}

}  // namespace pellok
