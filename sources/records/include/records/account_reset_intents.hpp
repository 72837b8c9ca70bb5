#pragma once
// The account-data reset under way, kept in "accountDataResetIntentRecords" so
// that the sync runtime resumes it at start-up.
//
// At most one reset is under way: begin() refuses another request while a row
// exists. Phases only move forward (an older phase is refused, the same one
// changes nothing); complete() deletes the row. A row that does not read (a
// phase or kind no version knows, a damaged identifier) is an error, never
// taken for "no reset": start-up then keeps sync off rather than start
// ordinarily over a reset it cannot see.
//
// Each function runs inside the caller's transaction (Database::write_now /
// read_now, or their asynchronous forms).

#include <optional>
#include <string>

#include "diagnostics/result.hpp"
#include "records/account_data_reset_intent_record.hpp"
#include "records/database_connection.hpp"
#include "sync_runtime_models/account_reset.hpp"

namespace records {

enum class AccountResetIntentErrc {
  AnotherResetUnderWay = 1,  ///< begin() for a request while another one's reset is under way
  NoResetUnderWay,           ///< advance() or complete() with no reset recorded
  OtherRequest,              ///< advance() or complete() for a request that is not the one under way
  PhaseWouldGoBack,          ///< advance() to a phase before the recorded one
  SeveralIntents,            ///< the table holds more than one reset
};
const diagnostics::ErrorDomain& error_domain(AccountResetIntentErrc) noexcept;

/// Records `request` at phase `required`; the same request again returns its row unchanged.
diagnostics::Result<AccountDataResetIntentRecord> begin_account_reset(
    DatabaseConnection& c, const sync_runtime_models::AccountResetRequest& request,
    std::optional<std::string> retainedDataDigest);

/// Moves the reset of `request` on to `phase`.
diagnostics::Result<AccountDataResetIntentRecord> advance_account_reset(
    DatabaseConnection& c, const sync_runtime_models::AccountResetRequest::ID& request,
    sync_runtime_models::AccountResetPhase phase);

/// The reset of `request` is done: its row is deleted.
diagnostics::Result<std::monostate> complete_account_reset(
    DatabaseConnection& c, const sync_runtime_models::AccountResetRequest::ID& request);

/// How the sync runtime starts: ordinary with no row, resuming the recorded reset otherwise.
diagnostics::Result<sync_runtime_models::SyncRuntimeBootstrapContext> account_reset_bootstrap_context(
    DatabaseConnection& c);

}  // namespace records
