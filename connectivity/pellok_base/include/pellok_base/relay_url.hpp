// The absolute URL of a relay server, as endpoints publish it and connect to it.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellok_base {

// The absolute URL of a relay server, held once and shared. Equal and ordered
// by its text.
//
// The text is what names a relay between peers: the same relay read from this
// computer's configuration and from a peer's published record must come out
// as the same text, however each wrote it. So parse() normalises as a
// browser's URL parser does (surrounding blanks dropped, tabs and newlines
// removed, "http:h" and "http:\\h" read as "http://h/", backslashes in a web
// path as slashes, an IPv6 host in its shortest form, the scheme's default
// port dropped by the table of url_scheme.hpp), which Boost.URL does not:
// it parses the RFC 3986 grammar and refuses or keeps such texts as written.
class RelayUrl {
 public:
  // Parses an absolute URL and keeps its normalised text (scheme and host in
  // lower case, default port dropped, an empty path of a web URL written "/").
  // Refuses text longer than 4096 bytes, as given or once normalised.
  static std::optional<RelayUrl> parse(std::string_view text);

  [[nodiscard]] const std::string& str() const noexcept { return *text_; }
  // The host exactly as the URL writes it (a domain, dotted IPv4 or bracketed IPv6).
  [[nodiscard]] std::string_view host() const noexcept;
  [[nodiscard]] std::string_view scheme() const noexcept;
  // The explicit port, if any.
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
  // RelayUrl("text")
  [[nodiscard]] std::string debug() const { return "RelayUrl(\"" + *text_ + "\")"; }
  // True when both refer to one shared text.
  [[nodiscard]] bool same_object(const RelayUrl& other) const noexcept { return text_ == other.text_; }

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) noexcept {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) noexcept {
    const int c = a.text_->compare(*b.text_);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
  }

 private:
  RelayUrl() = default;
  std::shared_ptr<const std::string> text_;
  std::uint16_t scheme_len_ = 0;
  std::uint16_t host_pos_ = 0;
  std::uint16_t host_len_ = 0;
  std::optional<std::uint16_t> port_;
};

}  // namespace pellok_base

template <>
struct std::hash<pellok_base::RelayUrl> {
  std::size_t operator()(const pellok_base::RelayUrl& u) const noexcept;
};
