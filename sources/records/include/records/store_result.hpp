#pragma once
// What a store operation gives: its value, a refusal (StorageDomainError: the
// request cannot be carried out, and nothing was written), or a failure of the
// database itself (a diagnostics::Error of DatabaseErrc or DecodingErrc).
//
// Store operations are functions over a DatabaseConnection that run inside the
// caller's write or read transaction. A refusal or a database failure rolls
// the transaction back whole, so nothing of a refused edit reaches the file.
// write_store() and write_store_now() run one operation so; read_store() and
// read_store_now() run one on a reader.

#include <functional>
#include <memory>
#include <optional>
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
// `op` as a database transaction body: a refusal becomes a failure, so the
// transaction rolls back even if `op` wrote before refusing, and is kept in
// `refused`.
template <class T>
std::function<diagnostics::Result<T>(DatabaseConnection&)> as_transaction(
    std::function<StoreResult<T>(DatabaseConnection&)> op,
    std::shared_ptr<std::optional<StorageDomainError>> refused) {
  return [op = std::move(op), refused = std::move(refused)](DatabaseConnection& c) -> diagnostics::Result<T> {
    auto r = op(c);
    if (r) return std::move(*r);
    if (auto* domain = std::get_if<StorageDomainError>(&r.error())) {
      *refused = std::move(*domain);
      return diagnostics::Error(DatabaseErrc::Other).with_detail("refused");
    }
    return std::get<diagnostics::Error>(std::move(r).error());
  };
}
template <class T>
StoreResult<T> store_result(diagnostics::Result<T> r, std::optional<StorageDomainError>& refused) {
  if (refused) return StoreError(std::move(*refused));
  if (!r) return StoreError(std::move(r).error());
  return std::move(*r);
}
}  // namespace detail

/// Runs `op` in one write transaction on the calling thread.
template <class T>
StoreResult<T> write_store_now(Database& db, const std::function<StoreResult<T>(DatabaseConnection&)>& op) {
  auto refused = std::make_shared<std::optional<StorageDomainError>>();
  auto r = db.write_now<T>(detail::as_transaction<T>(op, refused));
  return detail::store_result(std::move(r), *refused);
}

/// Runs `op` on a reader (one consistent snapshot) on the calling thread.
template <class T>
StoreResult<T> read_store_now(Database& db, const std::function<StoreResult<T>(DatabaseConnection&)>& op) {
  auto refused = std::make_shared<std::optional<StorageDomainError>>();
  auto r = db.read_now<T>(detail::as_transaction<T>(op, refused));
  return detail::store_result(std::move(r), *refused);
}

/// Runs `op` in one write transaction on the database's writer.
template <class T>
runtime::Awaitable<StoreResult<T>> write_store(Database& db,
                                               std::function<StoreResult<T>(DatabaseConnection&)> op) {
  auto refused = std::make_shared<std::optional<StorageDomainError>>();
  // Named, not built in the awaited call: docs/compiler-notes.md, "A temporary in a co_await
  // expression is destroyed twice when the coroutine throws later" (it holds `refused`).
  auto body = detail::as_transaction<T>(std::move(op), refused);
  auto r = co_await db.write<T>(std::move(body));
  co_return detail::store_result(std::move(r), *refused);
}

/// Runs `op` on a reader.
template <class T>
runtime::Awaitable<StoreResult<T>> read_store(Database& db,
                                              std::function<StoreResult<T>(DatabaseConnection&)> op) {
  auto refused = std::make_shared<std::optional<StorageDomainError>>();
  // Named, not built in the awaited call: docs/compiler-notes.md, "A temporary in a co_await
  // expression is destroyed twice when the coroutine throws later" (it holds `refused`).
  auto body = detail::as_transaction<T>(std::move(op), refused);
  auto r = co_await db.read<T>(std::move(body));
  co_return detail::store_result(std::move(r), *refused);
}

}  // namespace records
