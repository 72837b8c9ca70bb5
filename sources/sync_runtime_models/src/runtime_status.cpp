/*
 * Gives the status, failure and error types their case-path lists and their what() texts. The
 * lists pair a case's name with its position, and the texts come from tables looked up by the
 * position of the case a value holds. Both rest on declaration order, so adding, removing or
 * moving a case means changing the matching tables in step. Payloads such as a request ID don't
 * reach these texts.
 */
#include "sync_runtime_models/runtime_status.hpp"

#include <array>

namespace sync_runtime_models {

const std::vector<AnyCasePath<SyncRuntimeFailure>>& SyncRuntimeFailure::allCasePaths() {
  namespace c = sync_runtime_failure_cases;
  // Built on the first call and shared by later ones, so callers get a reference to one lasting
  // list. The number is the case's index: engineStartFailed carries 3, the same slot its text has
  // in kNames below.
  static const std::vector<AnyCasePath<SyncRuntimeFailure>> all = {{c::accountUnavailable.name, 0},
                                                                   {c::accountResetFailed.name, 1},
                                                                   {c::engineConstructionFailed.name, 2},
                                                                   {c::engineStartFailed.name, 3},
                                                                   {c::explicitRefreshFailed.name, 4}};
  return all;
}

const char* SyncRuntimeFailure::what() const noexcept {
  static constexpr std::array<const char*, 5> kNames = {
      "SyncRuntimeFailure.accountUnavailable", "SyncRuntimeFailure.accountResetFailed",
      "SyncRuntimeFailure.engineConstructionFailed", "SyncRuntimeFailure.engineStartFailed",
      "SyncRuntimeFailure.explicitRefreshFailed"};
  // An index past the table makes at() throw, and inside a noexcept function that ends the program
  // through std::terminate.
  return kNames.at(value.index());
}

const std::vector<AnyCasePath<SyncRuntimeStatus>>& SyncRuntimeStatus::allCasePaths() {
  namespace c = sync_runtime_status_cases;
  static const std::vector<AnyCasePath<SyncRuntimeStatus>> all = {{c::off.name, 0},
                                                                  {c::starting.name, 1},
                                                                  {c::requiresCurrentAccountConsent.name, 2},
                                                                  {c::idle.name, 3},
                                                                  {c::syncing.name, 4},
                                                                  {c::accountResetRequired.name, 5},
                                                                  {c::resettingAccount.name, 6},
                                                                  {c::unavailable.name, 7}};
  return all;
}

const char* SyncRuntimeError::what() const noexcept {
  static constexpr std::array<const char*, 11> kNames = {
      "SyncRuntimeError.resetInProgress",          "SyncRuntimeError.resetNotFound",
      "SyncRuntimeError.accountResetFailed",       "SyncRuntimeError.accountUnavailable",
      "SyncRuntimeError.authorizationRequired",    "SyncRuntimeError.authorizationRefused",
      "SyncRuntimeError.operationRejected",        "SyncRuntimeError.runtimeStopped",
      "SyncRuntimeError.engineConstructionFailed", "SyncRuntimeError.engineStartFailed",
      "SyncRuntimeError.explicitRefreshFailed"};
  // The enumerator's number picks the text, so 0 gives resetInProgress and 10 gives
  // explicitRefreshFailed.
  return kNames.at(static_cast<std::size_t>(case_));
}

}  // namespace sync_runtime_models
