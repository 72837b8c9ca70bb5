/*
 * Turns relay URL text into one normalised form and records where its scheme and host lie. The
 * parser trims the input, reads the scheme and looks it up among the special schemes. Schemes with
 * a default port get full web normalisation; others keep their text apart from a lower-case
 * scheme. Accessors cut views out of the shared text by the stored offsets, so text and offsets
 * must be set together.
 */
#include "pellok_base/relay_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "pellok_base/url_scheme.hpp"

namespace pellok_base {
namespace {

// Changes ASCII letters only and ignores the locale, so the normalised text does not depend on the
// computer's settings.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Longest relay URL text accepted, before and after normalising. Normalising
// can lengthen the text ("http:h" becomes "http://h/"), so the cap is checked
// on both: an accepted URL must parse again from its own text.
constexpr std::size_t kMaxUrlLength = 4096;

// The cast to unsigned makes bytes from 0x80 up compare as large values, so they are refused along
// with controls and space. Because '%' is refused too, a host cannot contain percent escapes.
bool forbidden_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// Space, controls, DEL and non-ASCII bytes fail. An empty string passes, which callers use for a
// missing path or an empty user part.
bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

}  // namespace

std::optional<RelayUrl> RelayUrl::parse(std::string_view input) {
  if (input.size() > kMaxUrlLength) return std::nullopt;
  // Leading and trailing C0 controls and spaces are dropped; tabs and newlines removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    // Tabs and line breaks are removed even inside the scheme or host, so this must finish before
    // any position in the text is computed.
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  std::size_t i = 0;
  // A scheme must begin with a letter; digits, '+', '-' and '.' are allowed after that. Text
  // without a colon straight after the scheme is refused as not absolute.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return std::nullopt;
  std::string scheme = text.substr(0, i);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
  std::string_view rest = std::string_view(text).substr(i + 1);
  const SpecialScheme* special = special_scheme(scheme);

  RelayUrl url;
  // Reached for unknown schemes and for special ones without a default port, such as "file".
  if (special == nullptr || !special->default_port) {
    // Kept as written apart from the scheme; the host is what follows "//".
    if (!printable_ascii(rest)) return std::nullopt;
    std::string out = scheme + ":" + std::string(rest);
    // The cap also ensures that the offsets below fit in 16 bits.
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
      // Without "//" there is no authority, so host() returns an empty view just after the colon.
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
  // The last '@' separates the user part, so earlier ones belong to it. An empty user part is
  // dropped when the text is rebuilt.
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
    // Going through the binary address gives one spelling for equal addresses: "[0:0:0:0:0:0:0:1]"
    // and "[::1]" both become "[::1]".
    if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return std::nullopt;
    char buf[64] = {};
    inet_ntop(AF_INET6, bytes, buf, sizeof buf);
    host = "[" + std::string(buf) + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // Only a port may follow the closing bracket.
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
      // Testing after each digit keeps v from overflowing however long the text is. Leading zeros
      // disappear: "08080" is stored as 8080.
      if (v > 65535) return std::nullopt;
    }
    if (v != special->default_port) port = static_cast<std::uint16_t>(v);
  }
  std::string path_etc(tail);
  if (!printable_ascii(path_etc)) return std::nullopt;
  // Backslashes in the path are slashes for web URLs.
  const auto query = path_etc.find_first_of("?#");
  // When there is no query or fragment, find_first_of returns npos and the minimum limits the loop
  // to the whole text. Backslashes after '?' or '#' are left as written.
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

// The view points into the shared text and is valid while some RelayUrl still holds that text.
std::string_view RelayUrl::host() const noexcept {
  return std::string_view(*text_).substr(host_pos_, host_len_);
}

std::string_view RelayUrl::scheme() const noexcept {
  return std::string_view(*text_).substr(0, scheme_len_);
}

}  // namespace pellok_base

// Uses the text alone, as equality does; the offsets and port follow from it.
std::size_t std::hash<pellok_base::RelayUrl>::operator()(const pellok_base::RelayUrl& u) const noexcept {
  return std::hash<std::string>{}(u.str());
}
