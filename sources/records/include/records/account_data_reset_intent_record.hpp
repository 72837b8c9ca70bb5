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

struct AccountDataResetIntentRecord {
  std::string id;
  Uuid requestID{};
  sync_runtime_models::AccountTransitionKind kind =
      sync_runtime_models::AccountTransitionKind::RecipientChanged;
  sync_runtime_models::AccountResetPhase phase = sync_runtime_models::AccountResetPhase::Required;
  std::optional<std::string> retainedDataDigest;

  static constexpr std::string_view tableName = "accountDataResetIntentRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id), column("requestID", &R::requestID), column("kind", &R::kind),
                      column("phase", &R::phase), column("retainedDataDigest", &R::retainedDataDigest)};
  }
  static constexpr auto columns() { return columnsOf<AccountDataResetIntentRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    Uuid requestID{};
    sync_runtime_models::AccountTransitionKind kind =
        sync_runtime_models::AccountTransitionKind::RecipientChanged;
    sync_runtime_models::AccountResetPhase phase = sync_runtime_models::AccountResetPhase::Required;
    std::optional<std::string> retainedDataDigest;

    Draft() = default;
    explicit Draft(const AccountDataResetIntentRecord& r)
        : id(r.id),
          requestID(r.requestID),
          kind(r.kind),
          phase(r.phase),
          retainedDataDigest(r.retainedDataDigest) {}
    static constexpr std::string_view tableName = AccountDataResetIntentRecord::tableName;
    static constexpr auto columns() { return AccountDataResetIntentRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const AccountDataResetIntentRecord& a, const AccountDataResetIntentRecord& b) {
    return rowsEqual(a, b);
  }
};

}  // namespace records
