// What an endpoint publishes about how to reach it: relay URLs, direct IP
// socket addresses and custom-transport addresses, the address list rule and
// the filter applied before publishing.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellok_base/socket_addr.hpp"

namespace pellok_base {

// The absolute URL of a relay server, held once and shared. Equal and ordered
// by its text.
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

// The address of a custom transport: an id and the transport's own bytes,
// stored inline up to 30 bytes and on the heap beyond.
class CustomAddr {
 public:
  static constexpr std::size_t kInlineCapacity = 30;

  CustomAddr(std::uint64_t id, std::span<const std::uint8_t> data);
  // id in lowercase hex, "_", data in lowercase hex ("ff_01ab").
  static std::optional<CustomAddr> parse(std::string_view text);

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  [[nodiscard]] std::span<const std::uint8_t> data() const noexcept;
  [[nodiscard]] bool is_inline() const noexcept { return heap_.empty() && len_ <= kInlineCapacity; }
  [[nodiscard]] std::string to_string() const;
  // CustomAddr { id: 255, data: [01ab] }; the alternate form writes Inline[..] or Heap[..].
  [[nodiscard]] std::string debug(bool alternate = false) const;

  friend bool operator==(const CustomAddr& a, const CustomAddr& b) noexcept;
  friend std::strong_ordering operator<=>(const CustomAddr& a, const CustomAddr& b) noexcept;

 private:
  std::uint64_t id_;
  std::uint8_t len_ = 0;  // inline length
  std::array<std::uint8_t, kInlineCapacity> inline_{};
  std::vector<std::uint8_t> heap_;
};

// One published way to reach an endpoint. Ordered Relay < Ip < Custom.
class TransportAddr {
 public:
  enum class Kind { Relay, Ip, Custom };

  TransportAddr(RelayUrl url) : v_(std::move(url)) {}      // NOLINT: implicit by design
  TransportAddr(SocketAddr addr) : v_(addr) {}             // NOLINT: implicit by design
  TransportAddr(CustomAddr addr) : v_(std::move(addr)) {}  // NOLINT: implicit by design

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const RelayUrl* relay() const noexcept { return std::get_if<RelayUrl>(&v_); }
  [[nodiscard]] const SocketAddr* ip() const noexcept { return std::get_if<SocketAddr>(&v_); }
  [[nodiscard]] const CustomAddr* custom() const noexcept { return std::get_if<CustomAddr>(&v_); }
  // Relay(url), Ip(addr) or Custom(CustomAddr { .. }).
  [[nodiscard]] std::string debug(bool alternate = false) const;

  friend bool operator==(const TransportAddr&, const TransportAddr&) = default;
  friend std::strong_ordering operator<=>(const TransportAddr& a, const TransportAddr& b) noexcept;

 private:
  std::variant<RelayUrl, SocketAddr, CustomAddr> v_;
};

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The socket's name for the published address form.
using PublishedAddr = TransportAddr;

// UTF-8 text of at most 245 bytes published beside the addresses.
class UserData {
 public:
  static constexpr std::size_t kMaxLength = 245;
  // None for text over 245 bytes or not valid UTF-8.
  static std::optional<UserData> make(std::string text);
  [[nodiscard]] const std::string& str() const noexcept { return text_; }
  [[nodiscard]] std::string debug() const { return "UserData(\"" + text_ + "\")"; }
  friend bool operator==(const UserData&, const UserData&) = default;

 private:
  explicit UserData(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct EndpointData {
  std::vector<TransportAddr> addrs;  // no repeats
  std::optional<UserData> user_data;

  // Each address once, at the place of its first occurrence.
  static std::vector<TransportAddr> collect_addrs(std::vector<TransportAddr> addrs);
  // EndpointData { addrs: [..], user_data: Some(UserData("..")) }
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const EndpointData&, const EndpointData&) = default;
};

// Optional function that rewrites the address list before publishing.
class AddrFilter {
 public:
  using Function = std::function<std::optional<std::vector<TransportAddr>>(const EndpointData&)>;

  AddrFilter() = default;  // the identity filter
  explicit AddrFilter(Function f) : f_(std::make_shared<const Function>(std::move(f))) {}
  // Publishes only the relay URLs of the data, in list order.
  static AddrFilter relay_only();

  // None: publish the given data unchanged. Otherwise the data to publish.
  [[nodiscard]] std::optional<EndpointData> apply(const EndpointData& data) const;
  [[nodiscard]] std::string debug() const { return f_ ? "AddrFilter { .. }" : "identity"; }

 private:
  std::shared_ptr<const Function> f_;
};

}  // namespace pellok_base

template <>
struct std::hash<pellok_base::RelayUrl> {
  std::size_t operator()(const pellok_base::RelayUrl& u) const noexcept;
};
template <>
struct std::hash<pellok_base::CustomAddr> {
  std::size_t operator()(const pellok_base::CustomAddr& a) const noexcept;
};
template <>
struct std::hash<pellok_base::TransportAddr> {
  std::size_t operator()(const pellok_base::TransportAddr& a) const noexcept;
};
