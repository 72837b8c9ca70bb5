#pragma once
// What a store operation gives: its value, a refusal (StorageDomainError: the
// request cannot be carried out, and nothing was written), or a failure of the
// database itself (a diagnostics::Error of DatabaseErrc or DecodingErrc).
//
// Store operations are functions over a Connection that run inside the
// caller's write or read transaction. A refusal is decided before anything is
// written, so committing after one leaves the file as it was; a database
// failure rolls the transaction back. write_store() and write_store_now() run
// one operation so.

#include <functional>
#include <utility>
#include <variant>

#include "diagnostics/result.hpp"
#include "records/database.hpp"
#include "records/storage_domain_error.hpp"

namespace records {

using StoreError = std::variant<diagnostics::Error, StorageDomainError>;
template <class T>
using StoreResult = diagnostics::Result<T, StoreError>;

/// The refusal in `e`, if it is one.
inline const StorageDomainError* refusal(const StoreError& e) noexcept { return std::get_if<StorageDomainError>(&e); }

namespace detail {
template <class T>
diagnostics::Result<StoreResult<T>> commit_unless_failed(StoreResult<T> r) {
  if (!r) {
    if (auto* e = std::get_if<diagnostics::Error>(&r.error())) return std::move(*e);
  }
  return r;
}
template <class T>
StoreResult<T> flatten(diagnostics::Result<StoreResult<T>> r) {
  if (!r) return StoreError(std::move(r).error());
  return std::move(*r);
}
}  // namespace detail

/// Runs `op` in one write transaction on the calling thread.
template <class T>
StoreResult<T> write_store_now(Database& db, const std::function<StoreResult<T>(Connection&)>& op) {
  return detail::flatten(db.write_now<StoreResult<T>>(
      [&](Connection& c) { return detail::commit_unless_failed<T>(op(c)); }));
}

/// Runs `op` in one write transaction on the database's writer.
template <class T>
runtime::Awaitable<StoreResult<T>> write_store(Database& db, std::function<StoreResult<T>(Connection&)> op) {
  auto r = co_await db.write<StoreResult<T>>(
      [op = std::move(op)](Connection& c) { return detail::commit_unless_failed<T>(op(c)); });
  co_return detail::flatten(std::move(r));
}

}  // namespace records
