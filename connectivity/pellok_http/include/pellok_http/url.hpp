#pragma once
// What the HTTP client and the relay dial read from URLs: the port to connect to, the host as
// written, proxy credentials, and a URL's text with its password removed for errors and logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace pellok_http {

// The URL's explicit port; otherwise 80 for "ws" and "http", 443 for "wss" and "https"; none for
// any other scheme.
[[nodiscard]] std::optional<std::uint16_t> url_port(const boost::urls::url_view& url);

// The host as the URL writes it: a name, dotted IPv4, or IPv6 in brackets; empty when none.
[[nodiscard]] std::string url_host_text(const boost::urls::url_view& url);

// The host without IPv6 brackets, as a TLS server name or a name to resolve.
[[nodiscard]] std::string url_host_bare(const boost::urls::url_view& url);

// "Basic " and the base64 of user name, ":" and password exactly as the URL writes them
// (percent-encoding kept); none when the user name is empty.
[[nodiscard]] std::optional<std::string> basic_proxy_authorization(const boost::urls::url_view& url);

// The text of a URL without the password of its user information, for errors and logs. Works on
// any text, parsable or not: whatever sits between the first ':' and the last '@' of the
// authority goes.
[[nodiscard]] std::string url_without_password(std::string_view url);

}  // namespace pellok_http
