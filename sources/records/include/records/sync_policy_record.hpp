/*
 * Declares two tables in the pattern of table.hpp, and a value that names one switch and its new
 * state. Each field template serves twice, over a plain key for the row and an optional key for
 * the draft, so both share one column list. The mutation works on a row in memory: the caller
 * applies it and then writes the row, for instance with upsert.
 */
#pragma once
// "syncPolicyRecords" and "syncCorpusAuthorizationRecords": the user's sync
// switches, what the sync corpus is authorised for, and an edit of a switch.

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "records/table.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace records {

template <class Key>
struct SyncPolicyRecordFields {
  Key id{};
  bool icloudEnabled = false;
  bool keychainSecretsEnabled = false;
  // insert and upsert bind this value as it stands, so the caller sets it before writing.
  Date updatedAt{};

  // Binding and decoding follow this order, and a field left out of the list would be neither
  // stored nor compared.
  static constexpr auto columns() {
    using F = SyncPolicyRecordFields;
    return std::tuple{column("id", &F::id), column("icloudEnabled", &F::icloudEnabled),
                      column("keychainSecretsEnabled", &F::keychainSecretsEnabled),
                      column("updatedAt", &F::updatedAt)};
  }
};

struct SyncPolicyRecord : SyncPolicyRecordFields<std::string> {
  static constexpr std::string_view tableName = "syncPolicyRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SyncPolicyRecord, SyncPolicyRecordFields>;

  // Covers updatedAt too: rows with the same switches but different times are unequal.
  friend bool operator==(const SyncPolicyRecord& a, const SyncPolicyRecord& b) { return rowsEqual(a, b); }
};

template <class Key>
struct SyncCorpusAuthorizationRecordFields {
  Key id{};
  // std::nullopt stands for NULL in this column, whereas a NULL id fails the read.
  std::optional<std::string> fingerprint;

  static constexpr auto columns() {
    using F = SyncCorpusAuthorizationRecordFields;
    return std::tuple{column("id", &F::id), column("fingerprint", &F::fingerprint)};
  }
};

struct SyncCorpusAuthorizationRecord : SyncCorpusAuthorizationRecordFields<std::string> {
  static constexpr std::string_view tableName = "syncCorpusAuthorizationRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SyncCorpusAuthorizationRecord, SyncCorpusAuthorizationRecordFields>;

  friend bool operator==(const SyncCorpusAuthorizationRecord& a, const SyncCorpusAuthorizationRecord& b) {
    return rowsEqual(a, b);
  }
};

/// An edit of one sync switch.
struct SyncPolicyMutation {
  using Value = std::variant<bool, bool>;
  // Both alternatives are bool, so the index alone tells the switch: 0 for icloudEnabled, 1 for
  // keychainSecretsEnabled. Read it by index, since std::get<bool> does not compile here.
  Value value;
  explicit SyncPolicyMutation(Value v) : value(std::move(v)) {}
  static SyncPolicyMutation icloudEnabled(bool b) { return SyncPolicyMutation(Value(std::in_place_index<0>, b)); }
  static SyncPolicyMutation keychainSecretsEnabled(bool b) { return SyncPolicyMutation(Value(std::in_place_index<1>, b)); }

  static const std::vector<sync_runtime_models::AnyCasePath<SyncPolicyMutation>>& allCasePaths();
  std::string_view column() const noexcept;
  void apply(SyncPolicyRecord& row) const noexcept;

  // The index is compared as well: icloudEnabled(true) and keychainSecretsEnabled(true) are
  // unequal, although both hold true.
  friend bool operator==(const SyncPolicyMutation& a, const SyncPolicyMutation& b) { return a.value == b.value; }
};

}  // namespace records
