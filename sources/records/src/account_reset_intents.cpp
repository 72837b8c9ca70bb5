/*
 * Keeps the progress of an account reset in the database so that it can be resumed after a
 * restart. A reset is begun, advanced through its phases and completed, which deletes its row; the
 * bootstrap context reports whatever is still recorded. The operations first read the table
 * through current(), which enforces that at most one reset exists. Reading and writing are
 * separate calls, so holding that rule against a second writer needs both inside one write
 * transaction.
 */
#include "records/account_reset_intents.hpp"

namespace records {

using diagnostics::Error;
using diagnostics::Result;
using sync_runtime_models::AccountResetPhase;

// The argument only selects the overload. The domain is built on the first call and lives until
// the program ends, so the returned reference stays valid.
const diagnostics::ErrorDomain& error_domain(AccountResetIntentErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "AccountResetIntentError",
      {{AccountResetIntentErrc::AnotherResetUnderWay, "anotherResetUnderWay",
        "Another account reset is under way"},
       {AccountResetIntentErrc::NoResetUnderWay, "noResetUnderWay", "No account reset is under way"},
       {AccountResetIntentErrc::OtherRequest, "otherRequest",
        "The account reset under way is another request's"},
       {AccountResetIntentErrc::PhaseWouldGoBack, "phaseWouldGoBack",
        "An account reset cannot go back to an earlier phase"},
       {AccountResetIntentErrc::SeveralIntents, "severalIntents",
        "More than one account reset is recorded"}}};
  return domain;
}

namespace {

// The one recorded reset, if any.
Result<std::optional<AccountDataResetIntentRecord>> current(DatabaseConnection& c) {
  // Fetches all rows, not just the first, so that a second one is reported instead of silently
  // ignored.
  auto rows = fetchAll<AccountDataResetIntentRecord>(c);
  if (!rows) return std::move(rows).error();
  if (rows->size() > 1) return Error(AccountResetIntentErrc::SeveralIntents);
  // An empty table is a success holding no value, which callers must tell apart from a failed
  // read.
  if (rows->empty()) return std::optional<AccountDataResetIntentRecord>();
  return std::optional<AccountDataResetIntentRecord>(std::move(rows->front()));
}

// For steps that need a reset already under way: an empty table and a row of another request both
// become errors.
Result<AccountDataResetIntentRecord> current_of(DatabaseConnection& c,
                                                const sync_runtime_models::AccountResetRequest::ID& id) {
  auto row = current(c);
  if (!row) return std::move(row).error();
  if (!*row) return Error(AccountResetIntentErrc::NoResetUnderWay);
  if ((*row)->requestID != id.rawValue)
    return Error(AccountResetIntentErrc::OtherRequest).with_field("underWay", uuid_text((*row)->requestID));
  return std::move(**row);
}

}  // namespace

// Repeating the call with the same request id and kind returns the recorded row as it is, keeping
// its phase and digest and ignoring the digest passed in. The same id with another kind is
// refused.
Result<AccountDataResetIntentRecord> begin_account_reset(
    DatabaseConnection& c, const sync_runtime_models::AccountResetRequest& request,
    std::optional<std::string> retainedDataDigest) {
  auto row = current(c);
  if (!row) return std::move(row).error();
  if (*row) {
    if ((*row)->requestID == request.id.rawValue && (*row)->kind == request.kind) return std::move(**row);
    return Error(AccountResetIntentErrc::AnotherResetUnderWay)
        .with_field("underWay", uuid_text((*row)->requestID));
  }
  // The row gets its own new id, separate from the request's, and starts at Required.
  AccountDataResetIntentRecord fresh{new_id(), request.id.rawValue, request.kind, AccountResetPhase::Required,
                                     std::move(retainedDataDigest)};
  if (auto ok = insert(c, fresh); !ok) return std::move(ok).error();
  return fresh;
}

Result<AccountDataResetIntentRecord> advance_account_reset(
    DatabaseConnection& c, const sync_runtime_models::AccountResetRequest::ID& request,
    AccountResetPhase phase) {
  auto row = current_of(c, request);
  if (!row) return row;
  // Compares enum values, so the declaration order of the phases is their order in time. Skipping
  // ahead is accepted.
  if (phase < row->phase)
    return Error(AccountResetIntentErrc::PhaseWouldGoBack)
        .with_field("recorded", std::string(rawValue(row->phase)))
        .with_field("asked", std::string(rawValue(phase)));
  // Asking again for the recorded phase succeeds without a write, so a step can be retried.
  if (phase == row->phase) return row;
  row->phase = phase;
  if (auto ok = upsert(c, *row); !ok) return std::move(ok).error();
  return row;
}

Result<std::monostate> complete_account_reset(DatabaseConnection& c,
                                              const sync_runtime_models::AccountResetRequest::ID& request) {
  auto row = current_of(c, request);
  if (!row) return std::move(row).error();
  // Once the row is gone, a second completion fails with NoResetUnderWay.
  auto deleted = deleteWhere<AccountDataResetIntentRecord>(c, "WHERE \"id\" = ?1", row->id);
  if (!deleted) return std::move(deleted).error();
  return std::monostate{};
}

Result<sync_runtime_models::SyncRuntimeBootstrapContext> account_reset_bootstrap_context(
    DatabaseConnection& c) {
  using sync_runtime_models::SyncRuntimeBootstrapContext;
  auto row = current(c);
  if (!row) return std::move(row).error();
  // With nothing recorded, startup is ordinary; otherwise it resumes with the stored request, kind
  // and phase.
  if (!*row) return SyncRuntimeBootstrapContext::ordinary();
  return SyncRuntimeBootstrapContext::resumeAccountReset({(*row)->requestID}, (*row)->kind, (*row)->phase);
}

}  // namespace records
