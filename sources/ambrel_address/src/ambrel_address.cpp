/*
 * Converts 32-byte host keys and 10-byte invitation codes to z-base-32 text, and host names back
 * to keys. Parsing runs from lower_case through a suffix match and decodeZBase32 to fromHostKey,
 * whose size check rejects labels of the wrong length. Invitations use the encoding half alone and
 * keep their text in a SecretText. The functions share no mutable state; the lookup table, error
 * domain and page address are function-local statics built on first use.
 */
#include "ambrel_address/ambrel_address.hpp"

#include <algorithm>
#include <mutex>

#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_address/zbase32.hpp"

namespace ambrel_address {
namespace {

// Inverse of zBase32Alphabet, indexed by byte value: 'y' gives 0, '9' gives 31, and bytes outside
// the alphabet keep -1. Upper-case letters are outside it too, so fromHost folds case before
// decoding.
const std::array<int, 256>& decode_table() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t;
    t.fill(-1);
    for (std::size_t i = 0; i < zBase32Alphabet.size(); ++i) {
      t[static_cast<unsigned char>(zBase32Alphabet[i])] = static_cast<int>(i);
    }
    return t;
  }();
  return table;
}

// Lower-cases text as full Unicode lower-casing does for every character that can
// end up in an address: ASCII letters, and the Kelvin sign, whose lower case is "k".
// Other characters are kept; none of them is in the alphabet or the suffix.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN
      out.push_back('k');
      // The loop's own ++i steps over the third byte.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string encodeZBase32(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int pending = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    pending += 8;
    // At most 4 bits wait between bytes, so acc never needs more than 12. A lone byte 0xff emits
    // 31 ('9') and leaves 3 bits, which the final step pads to 28 ('h'), giving "9h".
    while (pending > 4) {
      pending -= 5;
      out.push_back(zBase32Alphabet[(acc >> pending) & 31]);
    }
    acc &= (1u << pending) - 1;
  }
  if (pending > 0) out.push_back(zBase32Alphabet[(acc << (5 - pending)) & 31]);
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeZBase32(std::string_view text) {
  const auto& table = decode_table();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int pending = 0;
  for (char c : text) {
    // char may be signed; without the cast a byte above 127 could become a negative index.
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    pending += 5;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> pending));
    }
    acc &= (1u << pending) - 1;
  }
  // This keeps one spelling per byte string: otherwise "yb" would decode to a single zero byte,
  // just as "yy" does.
  if (acc != 0) return std::nullopt;  // leftover bits must be zero
  return out;
}

const diagnostics::ErrorDomain& error_domain(AmbrelAddressErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "AmbrelAddressError", {{AmbrelAddressErrc::DataCorrupted, "DataCorrupted", "Not a Ambrel address"}}};
  return domain;
}

std::optional<AmbrelAddress> AmbrelAddress::fromHostKey(std::span<const std::uint8_t> hostKey) {
  if (hostKey.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key;
  std::copy(hostKey.begin(), hostKey.end(), key.begin());
  return AmbrelAddress(key);
}

std::optional<AmbrelAddress> AmbrelAddress::fromHost(std::string_view host) {
  std::string text = lower_case(host);
  if (!text.empty() && text.back() == '.') text.pop_back();
  const std::string suffix = "." + std::string(kSharingDnsSuffix);
  // The size test comes first because the subtraction would wrap on a shorter text. The suffix
  // includes its leading dot, so a label run straight into the DNS name does not match.
  if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  // A view into text, so text must stay unchanged while label is used. A further dot inside the
  // label fails decoding, since "." is not in the alphabet.
  const auto label = std::string_view(text).substr(0, text.size() - suffix.size());
  const auto bytes = decodeZBase32(label);
  if (!bytes) return std::nullopt;
  // 51 characters give at most 31 bytes and 53 give 33; both are refused here.
  return fromHostKey(*bytes);
}

diagnostics::Result<AmbrelAddress> AmbrelAddress::decode(std::string_view serialised) {
  if (auto a = fromHost(serialised)) return *a;
  return diagnostics::Error(AmbrelAddressErrc::DataCorrupted);
}

std::string AmbrelAddress::description() const {
  return encodeZBase32(key_) + "." + std::string(kSharingDnsSuffix);
}

std::optional<AmbrelInvitation> AmbrelInvitation::fromRandomBytes(std::span<const std::uint8_t> randomBytes) {
  if (randomBytes.size() != 10) return std::nullopt;
  // 80 bits divide evenly into 16 groups of five, so no padding is involved.
  return AmbrelInvitation(redaction::SecretText(encodeZBase32(randomBytes)));
}

std::string groupCode(std::string_view code) {
  std::string out;
  for (std::size_t at = 0; at < code.size(); at += 4) {
    if (at) out.push_back('-');
    out.append(code.substr(at, 4));
  }
  return out;
}

std::string AmbrelInvitation::groupedCode() const {
  return groupCode(code_.rawValue());
}

std::string AmbrelInvitation::url() const {
  // The page address has no fragment; the grouped code holds only alphabet
  // characters and "-", so nothing needs escaping.
  static const std::string page = [] {
    std::string p(kSharingWebPage);
    // A second "#" would otherwise end up inside the fragment.
    if (const auto hash = p.find('#'); hash != std::string::npos) p.erase(hash);
    return p;
  }();
  return page + "#" + groupedCode();
}

}  // namespace ambrel_address

std::size_t std::hash<ambrel_address::AmbrelAddress>::operator()(
    const ambrel_address::AmbrelAddress& a) const noexcept {
  // Hashes the raw key, the same data operator== compares, so equal addresses hash alike.
  const auto& k = a.hostKey();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::size_t std::hash<ambrel_address::AmbrelInvitation>::operator()(
    const ambrel_address::AmbrelInvitation& i) const noexcept {
  return std::hash<std::string>{}(i.code().rawValue());
}
