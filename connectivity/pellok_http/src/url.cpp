#include "pellok_http/url.hpp"

#include "encoding/text.hpp"
#include "pellok_base/url_scheme.hpp"

namespace pellok_http {

std::optional<std::uint16_t> url_port(const boost::urls::url_view& url) {
  if (url.has_port() && !url.port().empty()) {
    const auto p = url.port_number();
    if (p == 0 && url.port() != "0") return std::nullopt;  // a port that does not fit 16 bits
    return p;
  }
  const auto* scheme = pellok_base::special_scheme(url.scheme());
  if (!scheme || !scheme->over_http) return std::nullopt;
  return scheme->default_port;
}

std::string url_host_text(const boost::urls::url_view& url) {
  return std::string(url.encoded_host());
}

std::string url_host_bare(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::ipv6) return url.host_ipv6_address().to_string();
  return std::string(url.encoded_host());
}

std::optional<std::string> basic_proxy_authorization(const boost::urls::url_view& url) {
  if (!url.has_userinfo() || url.encoded_user().empty()) return std::nullopt;
  std::string credentials(url.encoded_user());
  credentials += ':';
  if (url.has_password()) credentials += url.encoded_password();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                            credentials.size());
  return "Basic " + encoding::base64_encode(bytes);
}

std::string url_without_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon));
  out += url.substr(start + at);
  return out;
}

}  // namespace pellok_http
