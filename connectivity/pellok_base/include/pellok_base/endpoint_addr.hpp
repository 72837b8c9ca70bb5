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

#include "pellok_base/relay_url.hpp"
#include "pellok_base/socket_addr.hpp"

namespace pellok_base {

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
class PublishedAddr {
 public:
  enum class Kind { Relay, Ip, Custom };

  PublishedAddr(RelayUrl url) : v_(std::move(url)) {}      // NOLINT: implicit by design
  PublishedAddr(SocketAddr addr) : v_(addr) {}             // NOLINT: implicit by design
  PublishedAddr(CustomAddr addr) : v_(std::move(addr)) {}  // NOLINT: implicit by design

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const RelayUrl* relay() const noexcept { return std::get_if<RelayUrl>(&v_); }
  [[nodiscard]] const SocketAddr* ip() const noexcept { return std::get_if<SocketAddr>(&v_); }
  [[nodiscard]] const CustomAddr* custom() const noexcept { return std::get_if<CustomAddr>(&v_); }
  // Relay(url), Ip(addr) or Custom(CustomAddr { .. }).
  [[nodiscard]] std::string debug(bool alternate = false) const;

  friend bool operator==(const PublishedAddr&, const PublishedAddr&) = default;
  friend std::strong_ordering operator<=>(const PublishedAddr& a, const PublishedAddr& b) noexcept;

 private:
  std::variant<RelayUrl, SocketAddr, CustomAddr> v_;
};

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
  std::vector<PublishedAddr> addrs;  // no repeats
  std::optional<UserData> user_data;

  // Each address once, at the place of its first occurrence.
  static std::vector<PublishedAddr> collect_addrs(std::vector<PublishedAddr> addrs);
  // EndpointData { addrs: [..], user_data: Some(UserData("..")) }
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const EndpointData&, const EndpointData&) = default;
};

// Optional function that rewrites the address list before publishing.
class AddrFilter {
 public:
  using Function = std::function<std::optional<std::vector<PublishedAddr>>(const EndpointData&)>;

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
struct std::hash<pellok_base::CustomAddr> {
  std::size_t operator()(const pellok_base::CustomAddr& a) const noexcept;
};
template <>
struct std::hash<pellok_base::PublishedAddr> {
  std::size_t operator()(const pellok_base::PublishedAddr& a) const noexcept;
};
