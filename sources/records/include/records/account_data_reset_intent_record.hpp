#pragma once
// "accountDataResetIntentRecords": the account-data reset under way, if any:
// the request that started it, why, the phase it has reached and a digest of
// the data it keeps. `kind` and `phase` are plain enumerations: a text naming
// no case fails the row (no fallback: a reset must not resume on a guess).

#include <optional>
#include <string>
#include <tuple>

#include "records/table.hpp"
#include "sync_runtime_models/account_reset.hpp"

namespace records {

template <>
struct ColumnValue<sync_runtime_models::AccountTransitionKind>
    : RawValueColumn<sync_runtime_models::AccountTransitionKind,
                     &sync_runtime_models::accountTransitionKind> {};
template <>
struct ColumnValue<sync_runtime_models::AccountResetPhase>
    : RawValueColumn<sync_runtime_models::AccountResetPhase, &sync_runtime_models::accountResetPhase> {};

template <class Key>
struct AccountDataResetIntentRecordFields {
  Key id{};
  Uuid requestID{};
  sync_runtime_models::AccountTransitionKind kind =
      sync_runtime_models::AccountTransitionKind::RecipientChanged;
  sync_runtime_models::AccountResetPhase phase = sync_runtime_models::AccountResetPhase::Required;
  std::optional<std::string> retainedDataDigest;

  static constexpr auto columns() {
    using F = AccountDataResetIntentRecordFields;
    return std::tuple{column("id", &F::id), column("requestID", &F::requestID), column("kind", &F::kind),
                      column("phase", &F::phase), column("retainedDataDigest", &F::retainedDataDigest)};
  }
};

struct AccountDataResetIntentRecord : AccountDataResetIntentRecordFields<std::string> {
  static constexpr std::string_view tableName = "accountDataResetIntentRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<AccountDataResetIntentRecord, AccountDataResetIntentRecordFields>;

  friend bool operator==(const AccountDataResetIntentRecord& a, const AccountDataResetIntentRecord& b) {
    return rowsEqual(a, b);
  }
};

}  // namespace records
