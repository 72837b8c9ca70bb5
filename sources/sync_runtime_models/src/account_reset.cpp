/*
 * Converts reset kinds, reset phases and request identifiers to and from their stored text and
 * JSON. Two tables hold the enumeration texts and serve both directions, so writing and reading
 * cannot drift apart. The JSON functions build on the text functions and report bad input as an
 * error code instead of throwing. UUIDs are read in either letter case but written in upper case,
 * so lower-case input does not come back unchanged.
 */
#include "sync_runtime_models/account_reset.hpp"

#include <boost/json/error.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "encoding/hex_digit.hpp"
#include "encoding/text.hpp"

namespace sync_runtime_models {

namespace {

// Position is meaning in both tables: rawValue indexes them by the enumerator's number and match
// casts the position back. SwitchAccounts is 2 and so maps to "switchAccounts"; reordering a table
// or its enumeration alone would change what stored data means.
constexpr std::array<std::string_view, 3> kTransitionKindTexts = {"recipientChanged", "signOut",
                                                                  "switchAccounts"};
constexpr std::array<std::string_view, 5> kResetPhaseTexts = {
    "required", "scenesQuiesced", "credentialsRetired", "corpusDeleted", "syncEngineReset"};

// E must number its cases from 0 without gaps, in table order, for the cast to be valid.
template <class E, std::size_t N>
std::optional<E> match(const std::array<std::string_view, N>& texts, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(AccountTransitionKind kind) noexcept {
  // A number outside the enumeration makes at() throw, which ends the program because the function
  // is noexcept.
  return kTransitionKindTexts.at(static_cast<std::size_t>(kind));
}

std::optional<AccountTransitionKind> accountTransitionKind(std::string_view text) noexcept {
  return match<AccountTransitionKind>(kTransitionKindTexts, text);
}

std::string_view rawValue(AccountResetPhase phase) noexcept {
  return kResetPhaseTexts.at(static_cast<std::size_t>(phase));
}

std::optional<AccountResetPhase> accountResetPhase(std::string_view text) noexcept {
  return match<AccountResetPhase>(kResetPhaseTexts, text);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& json, AccountResetPhase phase) {
  json = boost::json::string(rawValue(phase));
}

boost::system::result<AccountResetPhase> tag_invoke(boost::json::try_value_to_tag<AccountResetPhase>,
                                                    const boost::json::value& json) {
  const auto* text = json.if_string();
  if (text == nullptr) return boost::system::error_code(boost::json::error::not_string);
  if (auto phase = accountResetPhase(std::string_view(*text))) return *phase;
  return boost::system::error_code(boost::json::error::unknown_name);
}

std::string uuidText(const boost::uuids::uuid& uuid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives 8-4-4-4-12 digits; 32 digits and 4
    // hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[uuid.data[i] >> 4]);
    out.push_back(kDigits[uuid.data[i] & 0x0F]);
  }
  return out;
}

std::optional<boost::uuids::uuid> parseUuid(std::string_view text) noexcept {
  // This check keeps every later index in range: 16 digit pairs and 4 hyphens use exactly 36
  // characters.
  if (text.size() != 36) return std::nullopt;
  boost::uuids::uuid uuid{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Bytes 0 to 3 use positions 0 to 7, so at is 8 when i is 4; the hyphen is checked there and
    // the digits follow at 9 and 10.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = encoding::hex_digit_value(text[at]);
    const int low = encoding::hex_digit_value(text[at + 1]);
    // A negative value marks a character that is no hex digit. For "3F" the values are 3 and 15,
    // giving 3 * 16 + 15 = 63.
    if (high < 0 || low < 0) return std::nullopt;
    uuid.data[i] = static_cast<std::uint8_t>(high * 16 + low);
    at += 2;
  }
  return uuid;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const AccountResetRequest::ID& id) {
  json = boost::json::object{{"rawValue", uuidText(id.rawValue)}};
}

boost::system::result<AccountResetRequest::ID> tag_invoke(
    boost::json::try_value_to_tag<AccountResetRequest::ID>, const boost::json::value& json) {
  // The checks run from the outside in, so the error names the first level that does not fit. A
  // value that is no object gives not_object, and other keys in the object are ignored.
  const auto* object = json.if_object();
  if (object == nullptr) return boost::system::error_code(boost::json::error::not_object);
  const auto* raw = object->if_contains("rawValue");
  if (raw == nullptr) return boost::system::error_code(boost::json::error::not_found);
  const auto* text = raw->if_string();
  if (text == nullptr) return boost::system::error_code(boost::json::error::not_string);
  auto uuid = parseUuid(std::string_view(*text));
  if (!uuid) return boost::system::error_code(boost::json::error::unknown_name);
  return AccountResetRequest::ID{*uuid};
}

}  // namespace sync_runtime_models

std::size_t std::hash<sync_runtime_models::AccountResetRequest::ID>::operator()(
    const sync_runtime_models::AccountResetRequest::ID& id) const noexcept {
  // Hashes the same field that operator== compares, so equal identifiers get equal hashes.
  return boost::uuids::hash_value(id.rawValue);
}
