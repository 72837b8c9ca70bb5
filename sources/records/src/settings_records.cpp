/*
 * Builds the identifier of a known host and applies single-column changes to the security and sync
 * settings rows. Each mutation is a variant of flags whose index selects the column name, the case
 * path and the row field. The column arrays and the pointer arrays inside the apply methods must
 * therefore keep the same order.
 */
#include <string>

#include "records/known_host_record.hpp"
#include "records/security_settings_record.hpp"
#include "records/sync_policy_record.hpp"

namespace records {

// Joins the parts with colons, so host alpha, port 22 and type rsa give alpha:22:rsa. The host is
// taken as it is, so spellings that differ in case give different ids.
std::string KnownHostRecord::stableID(std::string_view host, std::int64_t port, std::string_view keyType) {
  std::string out(host);
  out += ":";
  out += std::to_string(port);
  out += ":";
  out += keyType;
  return out;
}

namespace {
constexpr std::string_view kSecurityColumns[] = {"clipboardReadAllowed", "clipboardWriteAllowed",
                                                 "pasteProtectionEnabled", "requiresBiometricUnlock",
                                                 "showsConnectionPreviews"};
constexpr std::string_view kSyncColumns[] = {"icloudEnabled", "keychainSecretsEnabled"};
}  // namespace

const std::vector<sync_runtime_models::AnyCasePath<SecuritySettingsMutation>>& SecuritySettingsMutation::allCasePaths() {
  static const std::vector<sync_runtime_models::AnyCasePath<SecuritySettingsMutation>> paths = {
      {kSecurityColumns[0], 0}, {kSecurityColumns[1], 1}, {kSecurityColumns[2], 2},
      {kSecurityColumns[3], 3}, {kSecurityColumns[4], 4}};
  return paths;
}

std::string_view SecuritySettingsMutation::column() const noexcept { return kSecurityColumns[value.index()]; }

void SecuritySettingsMutation::apply(SecuritySettingsRecord& row) const noexcept {
  // Pointers to the flags in the order of kSecurityColumns; index 2 reaches pasteProtectionEnabled
  // in both. A swapped entry would still compile, as all are bool, but would write the wrong
  // column.
  bool* fields[] = {&row.clipboardReadAllowed, &row.clipboardWriteAllowed, &row.pasteProtectionEnabled,
                    &row.requiresBiometricUnlock, &row.showsConnectionPreviews};
  std::visit([&](bool b) { *fields[value.index()] = b; }, value);
}

const std::vector<sync_runtime_models::AnyCasePath<SyncPolicyMutation>>& SyncPolicyMutation::allCasePaths() {
  static const std::vector<sync_runtime_models::AnyCasePath<SyncPolicyMutation>> paths = {{kSyncColumns[0], 0},
                                                                                          {kSyncColumns[1], 1}};
  return paths;
}

std::string_view SyncPolicyMutation::column() const noexcept { return kSyncColumns[value.index()]; }

void SyncPolicyMutation::apply(SyncPolicyRecord& row) const noexcept {
  bool* fields[] = {&row.icloudEnabled, &row.keychainSecretsEnabled};
  // The visitor only extracts the flag; the index, not the type, decides which field receives it.
  std::visit([&](bool b) { *fields[value.index()] = b; }, value);
}

}  // namespace records
