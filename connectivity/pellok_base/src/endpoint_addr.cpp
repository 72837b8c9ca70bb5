/*
 * Builds, parses, prints, orders and hashes the addresses an endpoint publishes, and filters lists
 * of them. A custom address keeps short data in a fixed array and longer data in a vector;
 * comparison, text and hashing read both through data(). A published address holds a relay, IP or
 * custom address and hands its work to the held type according to kind(). Filtering runs a stored
 * function over the endpoint data, then passes the result through collect_addrs, which relies on
 * the hashes defined at the end agreeing with equality.
 */
#include "pellok_base/endpoint_addr.hpp"

#include <algorithm>
#include <unordered_set>

#include "encoding/fnv.hpp"
#include "encoding/hex_digit.hpp"
#include "encoding/text.hpp"
#include "encoding/utf8.hpp"

namespace pellok_base {
namespace {

}  // namespace

// ---- CustomAddr

CustomAddr::CustomAddr(std::uint64_t id, std::span<const std::uint8_t> data) : id_(id) {
  // Storage depends on size alone, so equal data is stored the same way. The comparison below
  // relies on this when it looks at is_inline() before the bytes.
  if (data.size() <= kInlineCapacity) {
    len_ = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), inline_.begin());
  } else {
    heap_.assign(data.begin(), data.end());
  }
}

// A non-empty heap_ means the data was too long for the array. Empty data is stored inline with a
// length of zero, so it correctly falls through to the second return. The span points into this
// object and must not outlive it.
std::span<const std::uint8_t> CustomAddr::data() const noexcept {
  if (!heap_.empty()) return heap_;
  return std::span<const std::uint8_t>(inline_.data(), len_);
}

// Reads the form written by to_string(): the id in hexadecimal, an underscore, then the data in
// hexadecimal. For example "1f_00ff" gives id 31 and the bytes 0x00, 0xff, while "1f_" gives id 31
// with no data. The split is at the first underscore; a second one lands in the data and is
// refused there.
std::optional<CustomAddr> CustomAddr::parse(std::string_view text) {
  const auto sep = text.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view id_text = text.substr(0, sep);
  std::string_view data_text = text.substr(sep + 1);
  if (!id_text.empty() && id_text.front() == '+') id_text.remove_prefix(1);
  if (id_text.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : id_text) {
    const int v = encoding::hex_digit_value(c);
    if (v < 0) return std::nullopt;
    // A digit shifts the id left by four bits, so the top four must still be zero. Sixteen
    // significant digits fit and a seventeenth is refused, but leading zeros do not count towards
    // the limit.
    if (id >> 60) return std::nullopt;  // would overflow 64 bits
    id = (id << 4) | static_cast<std::uint64_t>(v);
  }
  if (data_text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> data;
  data.reserve(data_text.size() / 2);
  for (std::size_t k = 0; k < data_text.size(); k += 2) {
    const char hi = data_text[k], lo = data_text[k + 1];
    // Data digits are limited to 0-9 and a-f, so uppercase is refused and a byte string has one
    // accepted spelling.
    const bool ok = ((hi >= '0' && hi <= '9') || (hi >= 'a' && hi <= 'f')) &&
                    ((lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f'));
    if (!ok) return std::nullopt;
    data.push_back(
        static_cast<std::uint8_t>(encoding::hex_digit_value(hi) << 4 | encoding::hex_digit_value(lo)));
  }
  return CustomAddr(id, data);
}

std::string CustomAddr::to_string() const {
  std::string id;
  std::uint64_t v = id_;
  // Digits come out lowest first and are put at the front: 0x1f yields "f", then "1f". The
  // do-while form makes id 0 print as "0" instead of an empty string, which parse() would refuse.
  do {
    id.insert(id.begin(), encoding::hex_digit(static_cast<unsigned>(v)));
    v >>= 4;
  } while (v != 0);
  return id + "_" + encoding::hex_encode(data());
}

// The id is decimal here but hexadecimal in to_string(): id 255 with the byte 0x0a gives
// "CustomAddr { id: 255, data: [0a] }" here and "ff_0a" there. The alternate form also names where
// the data is stored.
std::string CustomAddr::debug(bool alternate) const {
  std::string d = encoding::hex_encode(data());
  if (alternate)
    d = (is_inline() ? "Inline[" : "Heap[") + d + "]";
  else
    d = "[" + d + "]";
  return "CustomAddr { id: " + std::to_string(id_) + ", data: " + d + " }";
}

bool operator==(const CustomAddr& a, const CustomAddr& b) noexcept {
  const auto da = a.data(), db = b.data();
  return a.id_ == b.id_ && da.size() == db.size() && std::equal(da.begin(), da.end(), db.begin());
}

// Orders by id, then inline before heap. Inline data goes by length first, so {02} sorts before
// {01, 01}; heap data is compared byte by byte, with length deciding only when one is a prefix of
// the other.
std::strong_ordering operator<=>(const CustomAddr& a, const CustomAddr& b) noexcept {
  if (auto c = a.id_ <=> b.id_; c != 0) return c;
  const bool ai = a.is_inline(), bi = b.is_inline();
  if (ai != bi) return ai ? std::strong_ordering::less : std::strong_ordering::greater;
  const auto da = a.data(), db = b.data();
  if (ai && da.size() != db.size()) return da.size() <=> db.size();
  return std::lexicographical_compare_three_way(da.begin(), da.end(), db.begin(), db.end());
}

// ---- PublishedAddr

std::string PublishedAddr::debug(bool alternate) const {
  switch (kind()) {
    case Kind::Relay:
      return "Relay(" + relay()->str() + ")";
    case Kind::Ip:
      return "Ip(" + ip()->to_string() + ")";
    case Kind::Custom:
      return "Custom(" + custom()->debug(alternate) + ")";
  }
  return {};
}

std::strong_ordering operator<=>(const PublishedAddr& a, const PublishedAddr& b) noexcept {
  // Different kinds are ordered by their position in the variant. Past this line both sides hold
  // the same kind, so the accessors of b can be dereferenced as well as those of a.
  if (auto c = a.v_.index() <=> b.v_.index(); c != 0) return c;
  switch (a.kind()) {
    case PublishedAddr::Kind::Relay:
      return *a.relay() <=> *b.relay();
    case PublishedAddr::Kind::Ip:
      return *a.ip() <=> *b.ip();
    case PublishedAddr::Kind::Custom:
      return *a.custom() <=> *b.custom();
  }
  return std::strong_ordering::equal;
}

// ---- UserData, EndpointData, AddrFilter

std::optional<UserData> UserData::make(std::string text) {
  // The limit counts bytes, not characters, and is tested first so that overlong text is refused
  // without a UTF-8 scan.
  if (text.size() > kMaxLength || !encoding::is_valid_utf8(text)) return std::nullopt;
  return UserData(std::move(text));
}

// Removes duplicates and keeps the first occurrence of each address in its place: [A, B, A]
// becomes [A, B].
std::vector<PublishedAddr> EndpointData::collect_addrs(std::vector<PublishedAddr> addrs) {
  std::unordered_set<PublishedAddr> seen;
  std::vector<PublishedAddr> out;
  out.reserve(addrs.size());
  for (auto& a : addrs) {
    // The set takes its own copy, so moving the address into the output afterwards leaves the
    // set's entry intact for later lookups.
    if (seen.insert(a).second) out.push_back(std::move(a));
  }
  return out;
}

std::string EndpointData::debug() const {
  std::string out = "EndpointData { addrs: [";
  for (std::size_t k = 0; k < addrs.size(); ++k) {
    if (k) out += ", ";
    out += addrs[k].debug();
  }
  out += "], user_data: ";
  out += user_data ? "Some(" + user_data->debug() + ")" : std::string("None");
  return out + " }";
}

AddrFilter AddrFilter::relay_only() {
  // The returned list is present even when no relay address is found. apply() then yields endpoint
  // data with no addresses, which differs from the empty optional.
  return AddrFilter([](const EndpointData& data) -> std::optional<std::vector<PublishedAddr>> {
    std::vector<PublishedAddr> out;
    for (const auto& a : data.addrs) {
      if (a.kind() == PublishedAddr::Kind::Relay) out.push_back(a);
    }
    return out;
  });
}

// Returns nothing when no function is set or when the function itself returns nothing. Otherwise
// the caller gets a new object with duplicates removed and the user data copied; the input is left
// as it was.
std::optional<EndpointData> AddrFilter::apply(const EndpointData& data) const {
  if (!f_) return std::nullopt;
  auto addrs = (*f_)(data);
  if (!addrs) return std::nullopt;
  return EndpointData{EndpointData::collect_addrs(std::move(*addrs)), data.user_data};
}

}  // namespace pellok_base

// Covers the id and the data bytes, the same values that equality compares.
std::size_t std::hash<pellok_base::CustomAddr>::operator()(const pellok_base::CustomAddr& a) const noexcept {
  return encoding::Fnv1a().word(a.id()).bytes(a.data()).hash();
}

// The constant mixed in differs by kind, so equal inner hashes of different kinds still give
// different results.
std::size_t std::hash<pellok_base::PublishedAddr>::operator()(
    const pellok_base::PublishedAddr& a) const noexcept {
  switch (a.kind()) {
    case pellok_base::PublishedAddr::Kind::Relay:
      return std::hash<pellok_base::RelayUrl>{}(*a.relay()) ^ 0x1;
    case pellok_base::PublishedAddr::Kind::Ip:
      return std::hash<pellok_base::SocketAddr>{}(*a.ip()) ^ 0x2;
    case pellok_base::PublishedAddr::Kind::Custom:
      return std::hash<pellok_base::CustomAddr>{}(*a.custom()) ^ 0x3;
  }
  return 0;
}
