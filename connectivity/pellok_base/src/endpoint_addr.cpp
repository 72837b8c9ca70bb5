#include "pellok_base/endpoint_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "encoding/text.hpp"
#include "encoding/utf8.hpp"

namespace pellok_base {
namespace {

std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Special {
  std::string_view scheme;
  int default_port;  // -1: none
};
constexpr Special kSpecial[] = {{"http", 80}, {"https", 443}, {"ws", 80},
                                {"wss", 443}, {"ftp", 21},    {"file", -1}};

const Special* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

// Longest relay URL text accepted, before and after normalising. Normalising
// can lengthen the text ("http:h" becomes "http://h/"), so the cap is checked
// on both: an accepted URL must parse again from its own text.
constexpr std::size_t kMaxUrlLength = 4096;

bool forbidden_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

}  // namespace

// ---- RelayUrl

std::optional<RelayUrl> RelayUrl::parse(std::string_view input) {
  if (input.size() > kMaxUrlLength) return std::nullopt;
  // Leading and trailing C0 controls and spaces are dropped; tabs and newlines removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  std::size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return std::nullopt;
  std::string scheme = text.substr(0, i);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
  std::string_view rest = std::string_view(text).substr(i + 1);
  const Special* special = special_scheme(scheme);

  RelayUrl url;
  if (special == nullptr || special->scheme == "file") {
    // Kept as written apart from the scheme; the host is what follows "//".
    if (!printable_ascii(rest)) return std::nullopt;
    std::string out = scheme + ":" + std::string(rest);
    if (out.size() > kMaxUrlLength) return std::nullopt;
    url.scheme_len_ = static_cast<std::uint16_t>(scheme.size());
    if (rest.substr(0, 2) == "//") {
      const auto end = rest.find_first_of("/?#", 2);
      std::string_view authority = rest.substr(2, end == std::string_view::npos ? rest.size() - 2 : end - 2);
      const auto at = authority.rfind('@');
      const std::size_t host_start = at == std::string_view::npos ? 0 : at + 1;
      url.host_pos_ = static_cast<std::uint16_t>(scheme.size() + 3 + host_start);
      url.host_len_ = static_cast<std::uint16_t>(authority.size() - host_start);
    } else {
      url.host_pos_ = static_cast<std::uint16_t>(scheme.size() + 1);
      url.host_len_ = 0;
    }
    url.text_ = std::make_shared<const std::string>(std::move(out));
    return url;
  }

  // Web URLs: any run of slashes (or backslashes) introduces the authority.
  std::size_t pos = 0;
  while (pos < rest.size() && (rest[pos] == '/' || rest[pos] == '\\')) ++pos;
  rest.remove_prefix(pos);
  const auto auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  std::string userinfo;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at));
    if (!printable_ascii(userinfo)) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string inner(authority.substr(1, close - 1));
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return std::nullopt;
    char buf[64] = {};
    inet_ntop(AF_INET6, bytes, buf, sizeof buf);
    host = "[" + std::string(buf) + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = authority.find(':');
    std::string_view h = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (h.empty()) return std::nullopt;
    for (char c : h) {
      if (forbidden_host_char(c)) return std::nullopt;
      host.push_back(lower(c));
    }
  }
  std::optional<std::uint16_t> port;
  if (has_port && !port_text.empty()) {
    std::uint32_t v = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return std::nullopt;
    }
    if (static_cast<int>(v) != special->default_port) port = static_cast<std::uint16_t>(v);
  }
  std::string path_etc(tail);
  if (!printable_ascii(path_etc)) return std::nullopt;
  // Backslashes in the path are slashes for web URLs.
  const auto query = path_etc.find_first_of("?#");
  for (std::size_t k = 0; k < std::min(query, path_etc.size()); ++k) {
    if (path_etc[k] == '\\') path_etc[k] = '/';
  }
  if (path_etc.empty() || path_etc.front() != '/') path_etc.insert(0, "/");

  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  url.scheme_len_ = static_cast<std::uint16_t>(scheme.size());
  url.host_pos_ = static_cast<std::uint16_t>(out.size());
  url.host_len_ = static_cast<std::uint16_t>(host.size());
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path_etc;
  if (out.size() > kMaxUrlLength) return std::nullopt;
  url.port_ = port;
  url.text_ = std::make_shared<const std::string>(std::move(out));
  return url;
}

std::string_view RelayUrl::host() const noexcept {
  return std::string_view(*text_).substr(host_pos_, host_len_);
}

std::string_view RelayUrl::scheme() const noexcept {
  return std::string_view(*text_).substr(0, scheme_len_);
}

// ---- CustomAddr

CustomAddr::CustomAddr(std::uint64_t id, std::span<const std::uint8_t> data) : id_(id) {
  if (data.size() <= kInlineCapacity) {
    len_ = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), inline_.begin());
  } else {
    heap_.assign(data.begin(), data.end());
  }
}

std::span<const std::uint8_t> CustomAddr::data() const noexcept {
  if (!heap_.empty()) return heap_;
  return std::span<const std::uint8_t>(inline_.data(), len_);
}

std::optional<CustomAddr> CustomAddr::parse(std::string_view text) {
  const auto sep = text.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view id_text = text.substr(0, sep);
  std::string_view data_text = text.substr(sep + 1);
  if (!id_text.empty() && id_text.front() == '+') id_text.remove_prefix(1);
  if (id_text.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : id_text) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (id >> 60) return std::nullopt;  // would overflow 64 bits
    id = (id << 4) | static_cast<std::uint64_t>(v);
  }
  if (data_text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> data;
  data.reserve(data_text.size() / 2);
  for (std::size_t k = 0; k < data_text.size(); k += 2) {
    const char hi = data_text[k], lo = data_text[k + 1];
    const bool ok = ((hi >= '0' && hi <= '9') || (hi >= 'a' && hi <= 'f')) &&
                    ((lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f'));
    if (!ok) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(hex_value(hi) << 4 | hex_value(lo)));
  }
  return CustomAddr(id, data);
}

std::string CustomAddr::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  std::uint64_t v = id_;
  do {
    id.insert(id.begin(), kDigits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return id + "_" + encoding::hex_encode(data());
}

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

std::strong_ordering operator<=>(const CustomAddr& a, const CustomAddr& b) noexcept {
  if (auto c = a.id_ <=> b.id_; c != 0) return c;
  const bool ai = a.is_inline(), bi = b.is_inline();
  if (ai != bi) return ai ? std::strong_ordering::less : std::strong_ordering::greater;
  const auto da = a.data(), db = b.data();
  if (ai && da.size() != db.size()) return da.size() <=> db.size();
  return std::lexicographical_compare_three_way(da.begin(), da.end(), db.begin(), db.end());
}

// ---- TransportAddr

std::string TransportAddr::debug(bool alternate) const {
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

std::strong_ordering operator<=>(const TransportAddr& a, const TransportAddr& b) noexcept {
  if (auto c = a.v_.index() <=> b.v_.index(); c != 0) return c;
  switch (a.kind()) {
    case TransportAddr::Kind::Relay:
      return *a.relay() <=> *b.relay();
    case TransportAddr::Kind::Ip:
      return *a.ip() <=> *b.ip();
    case TransportAddr::Kind::Custom:
      return *a.custom() <=> *b.custom();
  }
  return std::strong_ordering::equal;
}

// ---- UserData, EndpointData, AddrFilter

bool is_valid_utf8(std::string_view s) {
  return encoding::is_valid_utf8(s);
}

std::optional<UserData> UserData::make(std::string text) {
  if (text.size() > kMaxLength || !encoding::is_valid_utf8(text)) return std::nullopt;
  return UserData(std::move(text));
}

std::vector<TransportAddr> EndpointData::collect_addrs(std::vector<TransportAddr> addrs) {
  std::unordered_set<TransportAddr> seen;
  std::vector<TransportAddr> out;
  out.reserve(addrs.size());
  for (auto& a : addrs) {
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
  return AddrFilter([](const EndpointData& data) -> std::optional<std::vector<TransportAddr>> {
    std::vector<TransportAddr> out;
    for (const auto& a : data.addrs) {
      if (a.kind() == TransportAddr::Kind::Relay) out.push_back(a);
    }
    return out;
  });
}

std::optional<EndpointData> AddrFilter::apply(const EndpointData& data) const {
  if (!f_) return std::nullopt;
  auto addrs = (*f_)(data);
  if (!addrs) return std::nullopt;
  return EndpointData{EndpointData::collect_addrs(std::move(*addrs)), data.user_data};
}

}  // namespace pellok_base

std::size_t std::hash<pellok_base::RelayUrl>::operator()(const pellok_base::RelayUrl& u) const noexcept {
  return std::hash<std::string>{}(u.str());
}

std::size_t std::hash<pellok_base::CustomAddr>::operator()(const pellok_base::CustomAddr& a) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ a.id();
  return static_cast<std::size_t>(pellok_base::fnv(h * 0x100000001b3ULL, a.data()));
}

std::size_t std::hash<pellok_base::TransportAddr>::operator()(
    const pellok_base::TransportAddr& a) const noexcept {
  switch (a.kind()) {
    case pellok_base::TransportAddr::Kind::Relay:
      return std::hash<pellok_base::RelayUrl>{}(*a.relay()) ^ 0x1;
    case pellok_base::TransportAddr::Kind::Ip:
      return std::hash<pellok_base::SocketAddr>{}(*a.ip()) ^ 0x2;
    case pellok_base::TransportAddr::Kind::Custom:
      return std::hash<pellok_base::CustomAddr>{}(*a.custom()) ^ 0x3;
  }
  return 0;
}
