#pragma once

// Why and how far an account-data reset goes, and how the sync runtime starts.
// The raw values of AccountTransitionKind and AccountResetPhase are a storage
// format: never change them.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <boost/system/result.hpp>
#include <boost/uuid/uuid.hpp>

namespace sync_runtime_models {

enum class AccountTransitionKind { RecipientChanged, SignOut, SwitchAccounts };

inline constexpr std::array<AccountTransitionKind, 3> allAccountTransitionKinds = {
    AccountTransitionKind::RecipientChanged, AccountTransitionKind::SignOut,
    AccountTransitionKind::SwitchAccounts};

std::string_view rawValue(AccountTransitionKind kind) noexcept;
// Exact, case-sensitive match of the whole text; anything else gives nothing.
std::optional<AccountTransitionKind> accountTransitionKind(std::string_view rawValue) noexcept;

// Ordered by position: required < scenesQuiesced < ... < syncEngineReset.
enum class AccountResetPhase { Required, ScenesQuiesced, CredentialsRetired, CorpusDeleted, SyncEngineReset };

inline constexpr std::array<AccountResetPhase, 5> allAccountResetPhases = {
    AccountResetPhase::Required, AccountResetPhase::ScenesQuiesced, AccountResetPhase::CredentialsRetired,
    AccountResetPhase::CorpusDeleted, AccountResetPhase::SyncEngineReset};

std::string_view rawValue(AccountResetPhase phase) noexcept;
std::optional<AccountResetPhase> accountResetPhase(std::string_view rawValue) noexcept;

// JSON: a phase is its raw value as a bare string; decoding any other value
// fails (not_string, or unknown_name for a text that is no phase).
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, AccountResetPhase phase);
boost::system::result<AccountResetPhase> tag_invoke(boost::json::try_value_to_tag<AccountResetPhase>,
                                                    const boost::json::value& json);

struct AccountResetRequest {
  // Identifier of one reset request.
  struct ID {
    boost::uuids::uuid rawValue{};

    friend bool operator==(const ID&, const ID&) = default;
  };

  ID id;
  AccountTransitionKind kind = AccountTransitionKind::RecipientChanged;

  friend bool operator==(const AccountResetRequest&, const AccountResetRequest&) = default;
};

// A UUID's text: 36 characters, upper-case hex in groups 8-4-4-4-12.
std::string uuidText(const boost::uuids::uuid& uuid);
// Reads the 36-character form in either letter case; nothing for any other text.
std::optional<boost::uuids::uuid> parseUuid(std::string_view text) noexcept;

// JSON: {"rawValue": "<UUID text>"}; decoding fails when the object lacks the
// key (not_found), when its value is no text (not_string), or when the text
// is no UUID (unknown_name).
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const AccountResetRequest::ID& id);
boost::system::result<AccountResetRequest::ID> tag_invoke(
    boost::json::try_value_to_tag<AccountResetRequest::ID>, const boost::json::value& json);

struct SyncRuntimeBootstrapContext {
  struct ResumeAccountReset {
    AccountResetRequest::ID requestID;
    AccountTransitionKind kind = AccountTransitionKind::RecipientChanged;
    AccountResetPhase phase = AccountResetPhase::Required;

    friend bool operator==(const ResumeAccountReset&, const ResumeAccountReset&) = default;
  };

  std::optional<ResumeAccountReset> resume;  // none: ordinary

  static SyncRuntimeBootstrapContext ordinary() { return {}; }
  static SyncRuntimeBootstrapContext resumeAccountReset(AccountResetRequest::ID requestID,
                                                        AccountTransitionKind kind, AccountResetPhase phase) {
    return {ResumeAccountReset{requestID, kind, phase}};
  }
  bool isOrdinary() const noexcept { return !resume.has_value(); }

  friend bool operator==(const SyncRuntimeBootstrapContext&, const SyncRuntimeBootstrapContext&) = default;
};

enum class SyncAuthorizationIntent { Check, AuthorizeInitial };
enum class SyncAuthorizationResolution { ConsentRequired, Authorized, RecipientChanged };

}  // namespace sync_runtime_models

template <>
struct std::hash<sync_runtime_models::AccountTransitionKind> {
  std::size_t operator()(sync_runtime_models::AccountTransitionKind k) const noexcept {
    return std::hash<std::string_view>{}(rawValue(k));
  }
};
template <>
struct std::hash<sync_runtime_models::AccountResetPhase> {
  std::size_t operator()(sync_runtime_models::AccountResetPhase p) const noexcept {
    return std::hash<std::string_view>{}(rawValue(p));
  }
};
template <>
struct std::hash<sync_runtime_models::AccountResetRequest::ID> {
  std::size_t operator()(const sync_runtime_models::AccountResetRequest::ID& id) const noexcept;
};
