// Values derived from an invite code text, and the invite note's content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "names.hpp"
#include "records.hpp"

namespace ambrel_core::invites {

/// The values that every engine derives from one code text.
struct CodeValues {
  Key code_secret{};
  Key lookup_key{};
  Key invite_secret{};
};

/// `code` is the 16-letter text that decode_code gives.
CodeValues derive(std::string_view code);
Key invite_secret(const Key& code_secret);
Key note_mask(const Key& lookup_key);

/// The user data of a live note: the host key masked with the note mask, as
/// 64 lower-case hexadecimal digits.
std::string note_user_data(const Key& lookup_key, const Key& host_key);
/// The host key inside a note's user data; nothing when the text is not 64
/// hexadecimal digits. The caller checks that the result is a valid key.
std::optional<Key> read_note_user_data(const Key& lookup_key, std::string_view user_data);

}  // namespace ambrel_core::invites
