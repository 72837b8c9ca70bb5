/*
 * Models the runtime's state, its failures and its errors as closed sets of cases.
 * SyncRuntimeFailure and SyncRuntimeStatus wrap a std::variant in a public value member: the
 * factories build a case, and the constants in the two case namespaces tie a variant index to a
 * name so that generic code can extract or embed a payload. A status can hold a failure, so
 * comparing two statuses also compares the failures inside them. SyncRuntimeError stands apart, as
 * a plain enumeration with an optional request identifier and no case paths. SyncRuntimePolicy is
 * plain data whose two switches start off.
 */
#pragma once

// What the sync runtime shows, why it is unavailable, what its operations
// throw, and the user's sync settings.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sync_runtime_models/account_reset.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace sync_runtime_models {

// Why the runtime is unavailable; also thrown as an error.
class SyncRuntimeFailure : public std::exception {
 public:
  struct AccountUnavailable {
    friend bool operator==(const AccountUnavailable&, const AccountUnavailable&) = default;
  };
  // Two of these with different request identifiers are unequal as failures, although AnyCasePath,
  // which looks at the index alone, puts them under the same case.
  struct AccountResetFailed {
    AccountResetRequest::ID request;
    friend bool operator==(const AccountResetFailed&, const AccountResetFailed&) = default;
  };
  struct EngineConstructionFailed {
    friend bool operator==(const EngineConstructionFailed&, const EngineConstructionFailed&) = default;
  };
  struct EngineStartFailed {
    friend bool operator==(const EngineStartFailed&, const EngineStartFailed&) = default;
  };
  struct ExplicitRefreshFailed {
    friend bool operator==(const ExplicitRefreshFailed&, const ExplicitRefreshFailed&) = default;
  };
  using Value = std::variant<AccountUnavailable, AccountResetFailed, EngineConstructionFailed,
                             EngineStartFailed, ExplicitRefreshFailed>;

  // CasePath::embed needs this constructor from Value. The factories pass a bare alternative
  // instead, which the variant converts by type; that works because no type occurs twice in Value.
  explicit SyncRuntimeFailure(Value v) : value(std::move(v)) {}

  static SyncRuntimeFailure accountUnavailable() { return SyncRuntimeFailure(AccountUnavailable{}); }
  static SyncRuntimeFailure accountResetFailed(AccountResetRequest::ID id) {
    return SyncRuntimeFailure(AccountResetFailed{id});
  }
  static SyncRuntimeFailure engineConstructionFailed() {
    return SyncRuntimeFailure(EngineConstructionFailed{});
  }
  static SyncRuntimeFailure engineStartFailed() { return SyncRuntimeFailure(EngineStartFailed{}); }
  static SyncRuntimeFailure explicitRefreshFailed() { return SyncRuntimeFailure(ExplicitRefreshFailed{}); }

  // Every case path, in declaration order.
  static const std::vector<AnyCasePath<SyncRuntimeFailure>>& allCasePaths();

  // The case's name, for diagnostics only (the type has no message text).
  const char* what() const noexcept override;

  // Written out because std::exception has no operator==, so a defaulted comparison would be
  // deleted. Variants are equal when they hold the same alternative with equal payloads.
  friend bool operator==(const SyncRuntimeFailure& a, const SyncRuntimeFailure& b) {
    return a.value == b.value;
  }

  // Public under exactly this name because CasePath and AnyCasePath read root.value directly.
  Value value;
};

namespace sync_runtime_failure_cases {
// Each number must be the position of the alternative in SyncRuntimeFailure::Value. Inserting or
// reordering alternatives there means renumbering here and keeping allCasePaths in step, since
// casePathOf uses the index as a position in that list. Nothing ties the name to the index, so a
// mismatch still compiles.
inline constexpr CasePath<SyncRuntimeFailure, 0> accountUnavailable{"accountUnavailable"};
inline constexpr CasePath<SyncRuntimeFailure, 1> accountResetFailed{"accountResetFailed"};
inline constexpr CasePath<SyncRuntimeFailure, 2> engineConstructionFailed{"engineConstructionFailed"};
inline constexpr CasePath<SyncRuntimeFailure, 3> engineStartFailed{"engineStartFailed"};
inline constexpr CasePath<SyncRuntimeFailure, 4> explicitRefreshFailed{"explicitRefreshFailed"};
}  // namespace sync_runtime_failure_cases

// One state at a time, with data attached only to the states that need it: the request's
// identifier for the two reset states, and the cause for Unavailable.
class SyncRuntimeStatus {
 public:
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
  };
  struct RequiresCurrentAccountConsent {
    friend bool operator==(const RequiresCurrentAccountConsent&,
                           const RequiresCurrentAccountConsent&) = default;
  };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Syncing {
    friend bool operator==(const Syncing&, const Syncing&) = default;
  };
  // Unlike ResettingAccount, this state also carries the kind of transition, so a reader that
  // needs the kind later has to keep it when the state moves on.
  struct AccountResetRequired {
    AccountResetRequest::ID request;
    AccountTransitionKind kind = AccountTransitionKind::RecipientChanged;
    friend bool operator==(const AccountResetRequired&, const AccountResetRequired&) = default;
  };
  struct ResettingAccount {
    AccountResetRequest::ID request;
    friend bool operator==(const ResettingAccount&, const ResettingAccount&) = default;
  };
  // Nests a whole SyncRuntimeFailure, so finding the cause takes two steps: this case first, then
  // the failure's own case. Its defaulted comparison relies on the operator== of
  // SyncRuntimeFailure.
  struct Unavailable {
    SyncRuntimeFailure failure;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  using Value = std::variant<Off, Starting, RequiresCurrentAccountConsent, Idle, Syncing,
                             AccountResetRequired, ResettingAccount, Unavailable>;

  explicit SyncRuntimeStatus(Value v) : value(std::move(v)) {}

  static SyncRuntimeStatus off() { return SyncRuntimeStatus(Off{}); }
  static SyncRuntimeStatus starting() { return SyncRuntimeStatus(Starting{}); }
  static SyncRuntimeStatus requiresCurrentAccountConsent() {
    return SyncRuntimeStatus(RequiresCurrentAccountConsent{});
  }
  static SyncRuntimeStatus idle() { return SyncRuntimeStatus(Idle{}); }
  static SyncRuntimeStatus syncing() { return SyncRuntimeStatus(Syncing{}); }
  static SyncRuntimeStatus accountResetRequired(AccountResetRequest::ID id, AccountTransitionKind kind) {
    return SyncRuntimeStatus(AccountResetRequired{id, kind});
  }
  static SyncRuntimeStatus resettingAccount(AccountResetRequest::ID id) {
    return SyncRuntimeStatus(ResettingAccount{id});
  }
  // The failure is taken by value and moved into the payload. For example,
  // unavailable(SyncRuntimeFailure::engineStartFailed()) holds index 7 here and index 3 in the
  // nested failure.
  static SyncRuntimeStatus unavailable(SyncRuntimeFailure failure) {
    return SyncRuntimeStatus(Unavailable{std::move(failure)});
  }

  // Every case path, in declaration order.
  static const std::vector<AnyCasePath<SyncRuntimeStatus>>& allCasePaths();

  friend bool operator==(const SyncRuntimeStatus& a, const SyncRuntimeStatus& b) {
    return a.value == b.value;
  }

  Value value;
};

namespace sync_runtime_status_cases {
// The indexes follow SyncRuntimeStatus::Value and must change along with it. For a status made by
// resettingAccount(id) the variant index is 6, so resettingAccount.extract returns the payload
// with that id, while idle.extract compares 6 with 3 and returns nothing.
inline constexpr CasePath<SyncRuntimeStatus, 0> off{"off"};
inline constexpr CasePath<SyncRuntimeStatus, 1> starting{"starting"};
inline constexpr CasePath<SyncRuntimeStatus, 2> requiresCurrentAccountConsent{
    "requiresCurrentAccountConsent"};
inline constexpr CasePath<SyncRuntimeStatus, 3> idle{"idle"};
inline constexpr CasePath<SyncRuntimeStatus, 4> syncing{"syncing"};
inline constexpr CasePath<SyncRuntimeStatus, 5> accountResetRequired{"accountResetRequired"};
inline constexpr CasePath<SyncRuntimeStatus, 6> resettingAccount{"resettingAccount"};
inline constexpr CasePath<SyncRuntimeStatus, 7> unavailable{"unavailable"};
}  // namespace sync_runtime_status_cases

// The errors that the sync runtime's operations throw.
class SyncRuntimeError : public std::exception {
 public:
  // These values are not variant indexes and do not line up with SyncRuntimeFailure::Value:
  // AccountUnavailable is 3 here but index 0 there. Convert between the two types by case, not by
  // number.
  enum class Case {
    ResetInProgress,
    ResetNotFound,
    AccountResetFailed,
    AccountUnavailable,
    AuthorizationRequired,
    AuthorizationRefused,
    OperationRejected,
    RuntimeStopped,
    EngineConstructionFailed,
    EngineStartFailed,
    ExplicitRefreshFailed,
  };

  // This factory and the next two are the ones that store a request; the others pass {}, which
  // leaves request_ empty.
  static SyncRuntimeError resetInProgress(AccountResetRequest::ID id) { return {Case::ResetInProgress, id}; }
  static SyncRuntimeError resetNotFound(AccountResetRequest::ID id) { return {Case::ResetNotFound, id}; }
  static SyncRuntimeError accountResetFailed(AccountResetRequest::ID id) {
    return {Case::AccountResetFailed, id};
  }
  static SyncRuntimeError accountUnavailable() { return {Case::AccountUnavailable, {}}; }
  static SyncRuntimeError authorizationRequired() { return {Case::AuthorizationRequired, {}}; }
  static SyncRuntimeError authorizationRefused() { return {Case::AuthorizationRefused, {}}; }
  static SyncRuntimeError operationRejected() { return {Case::OperationRejected, {}}; }
  static SyncRuntimeError runtimeStopped() { return {Case::RuntimeStopped, {}}; }
  static SyncRuntimeError engineConstructionFailed() { return {Case::EngineConstructionFailed, {}}; }
  static SyncRuntimeError engineStartFailed() { return {Case::EngineStartFailed, {}}; }
  static SyncRuntimeError explicitRefreshFailed() { return {Case::ExplicitRefreshFailed, {}}; }

  Case kind() const noexcept { return case_; }
  // The request of resetInProgress, resetNotFound and accountResetFailed.
  const std::optional<AccountResetRequest::ID>& request() const noexcept { return request_; }

  // The case's name, for diagnostics only (the type has no message text).
  const char* what() const noexcept override;

  friend bool operator==(const SyncRuntimeError& a, const SyncRuntimeError& b) {
    return a.case_ == b.case_ && a.request_ == b.request_;
  }

 private:
  // Private, so the factories decide which cases come with a request. The constructor itself does
  // not check the pairing, so a new factory has to keep it.
  SyncRuntimeError(Case c, std::optional<AccountResetRequest::ID> request) : case_(c), request_(request) {}

  Case case_;
  std::optional<AccountResetRequest::ID> request_;
};

// The user's sync settings.
struct SyncRuntimePolicy {
  bool iCloudEnabled = false;
  bool keychainSecretsEnabled = false;
  // Without an initializer this is the clock's epoch, not the current time, so whoever changes a
  // setting must set it.
  std::chrono::system_clock::time_point updatedAt;

  // Compares updatedAt as well: two policies with the same switches but different times are
  // unequal.
  friend bool operator==(const SyncRuntimePolicy&, const SyncRuntimePolicy&) = default;
};

}  // namespace sync_runtime_models
