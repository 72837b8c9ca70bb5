#pragma once
// How the store's operations fail, and their transactions.
//
// An operation either refuses (a StorageDomainError: the request or the stored
// data is not acceptable) or meets a database failure (a diagnostics::Error of
// DatabaseErrc or DecodingErrc). Either way a write is rolled back whole:
// nothing of a refused edit reaches the file.
//
// Threads: as Database::write and Database::read (database.hpp).

#include <functional>
#include <optional>
#include <variant>

#include "diagnostics/result.hpp"
#include "records/database.hpp"
#include "records/storage_domain_error.hpp"

namespace records {

using StoreError = std::variant<StorageDomainError, diagnostics::Error>;
template <class T>
using StoreResult = diagnostics::Result<T, StoreError>;
template <class T>
using StoreBody = std::function<StoreResult<T>(Connection&)>;

namespace detail {
// The body as a database transaction body: a refusal becomes a failure (so the
// transaction rolls back) and is kept in `refused`.
template <class T>
std::function<diagnostics::Result<T>(Connection&)> as_transaction(
    const StoreBody<T>& body, std::optional<StorageDomainError>& refused) {
  return [&body, &refused](Connection& c) -> diagnostics::Result<T> {
    auto r = body(c);
    if (r) return std::move(*r);
    if (auto* domain = std::get_if<StorageDomainError>(&r.error())) {
      refused = std::move(*domain);
      return diagnostics::Error(DatabaseErrc::other).with_detail("refused");
    }
    return std::get<diagnostics::Error>(std::move(r).error());
  };
}

template <class T>
StoreResult<T> store_result(diagnostics::Result<T> r, std::optional<StorageDomainError> refused) {
  if (refused) return StoreError(std::move(*refused));
  if (!r) return StoreError(std::move(r).error());
  return std::move(*r);
}
}  // namespace detail

/// Runs `body` in one write transaction on the calling thread.
template <class T>
StoreResult<T> store_write_now(Database& db, const StoreBody<T>& body) {
  std::optional<StorageDomainError> refused;
  auto r = db.write_now<T>(detail::as_transaction(body, refused));
  return detail::store_result(std::move(r), std::move(refused));
}

/// Runs `body` on a reader (one consistent snapshot) on the calling thread.
template <class T>
StoreResult<T> store_read_now(Database& db, const StoreBody<T>& body) {
  std::optional<StorageDomainError> refused;
  auto r = db.read_now<T>(detail::as_transaction(body, refused));
  return detail::store_result(std::move(r), std::move(refused));
}

/// Runs `body` in one write transaction on the writer strand.
template <class T>
runtime::Awaitable<StoreResult<T>> store_write(std::shared_ptr<Database> db, StoreBody<T> body) {
  std::optional<StorageDomainError> refused;
  auto transaction = detail::as_transaction(body, refused);
  auto r = co_await db->write<T>(std::move(transaction));
  co_return detail::store_result(std::move(r), std::move(refused));
}

/// Runs `body` on a reader.
template <class T>
runtime::Awaitable<StoreResult<T>> store_read(std::shared_ptr<Database> db, StoreBody<T> body) {
  std::optional<StorageDomainError> refused;
  auto transaction = detail::as_transaction(body, refused);
  auto r = co_await db->read<T>(std::move(transaction));
  co_return detail::store_result(std::move(r), std::move(refused));
}

}  // namespace records
