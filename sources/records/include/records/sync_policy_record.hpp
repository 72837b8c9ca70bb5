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

struct SyncPolicyRecord {
  std::string id;
  bool icloudEnabled = false;
  bool keychainSecretsEnabled = false;
  Date updatedAt{};

  static constexpr std::string_view tableName = "syncPolicyRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id), column("icloudEnabled", &R::icloudEnabled),
                      column("keychainSecretsEnabled", &R::keychainSecretsEnabled),
                      column("updatedAt", &R::updatedAt)};
  }
  static constexpr auto columns() { return columnsOf<SyncPolicyRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    bool icloudEnabled = false;
    bool keychainSecretsEnabled = false;
    Date updatedAt{};
    Draft() = default;
    explicit Draft(const SyncPolicyRecord& r)
        : id(r.id), icloudEnabled(r.icloudEnabled), keychainSecretsEnabled(r.keychainSecretsEnabled), updatedAt(r.updatedAt) {}
    static constexpr std::string_view tableName = SyncPolicyRecord::tableName;
    static constexpr auto columns() { return SyncPolicyRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const SyncPolicyRecord& a, const SyncPolicyRecord& b) { return rowsEqual(a, b); }
};

struct SyncCorpusAuthorizationRecord {
  std::string id;
  std::optional<std::string> fingerprint;

  static constexpr std::string_view tableName = "syncCorpusAuthorizationRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id), column("fingerprint", &R::fingerprint)};
  }
  static constexpr auto columns() { return columnsOf<SyncCorpusAuthorizationRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    std::optional<std::string> fingerprint;
    Draft() = default;
    explicit Draft(const SyncCorpusAuthorizationRecord& r) : id(r.id), fingerprint(r.fingerprint) {}
    static constexpr std::string_view tableName = SyncCorpusAuthorizationRecord::tableName;
    static constexpr auto columns() { return SyncCorpusAuthorizationRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const SyncCorpusAuthorizationRecord& a, const SyncCorpusAuthorizationRecord& b) {
    return rowsEqual(a, b);
  }
};

/// An edit of one sync switch.
struct SyncPolicyMutation {
  using Value = std::variant<bool, bool>;
  Value value;
  explicit SyncPolicyMutation(Value v) : value(std::move(v)) {}
  static SyncPolicyMutation icloudEnabled(bool b) { return SyncPolicyMutation(Value(std::in_place_index<0>, b)); }
  static SyncPolicyMutation keychainSecretsEnabled(bool b) { return SyncPolicyMutation(Value(std::in_place_index<1>, b)); }

  static const std::vector<sync_runtime_models::AnyCasePath<SyncPolicyMutation>>& allCasePaths();
  std::string_view column() const noexcept;
  void apply(SyncPolicyRecord& row) const noexcept;

  friend bool operator==(const SyncPolicyMutation& a, const SyncPolicyMutation& b) { return a.value == b.value; }
};

}  // namespace records
