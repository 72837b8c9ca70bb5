/*
 * Converts IP socket addresses between text, system structures and one in-memory form, and orders
 * and hashes them. The address is kept in network byte order, while port and flow information are
 * kept in host order and swapped at the system boundary. Both address families share a 16-byte
 * array, and IPv4 leaves the unused bytes and IPv6 fields at zero. Equality and hashing depend on
 * those zeros because they cover the whole array.
 */
#include "pellok_base/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>

#include "encoding/fnv.hpp"

namespace pellok_base {
namespace {

// Accepts plain digits only, with no sign or blanks. Ten characters are enough for 4294967295, and
// even 9999999999 fits in 64 bits, so v cannot overflow before it is compared with max.
template <typename T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> addr, std::uint16_t port) noexcept {
  SocketAddr a;
  a.v4_ = true;
  // Fills the first four bytes; the other twelve keep the zeros from the member initialiser.
  std::memcpy(a.addr_.data(), addr.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> addr, std::uint16_t port, std::uint32_t flowinfo,
                          std::uint32_t scope_id) noexcept {
  SocketAddr a;
  a.v4_ = false;
  a.addr_ = addr;
  a.port_ = port;
  a.flowinfo_ = flowinfo;
  a.scope_id_ = scope_id;
  return a;
}

// For "[fe80::1%3]:7" the port is 7, the brackets are removed, the scope is 3 and "fe80::1" is
// left for the address parser. Flow information has no text form and is set to 0.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (text.size() > 80) return std::nullopt;
  // The last colon is used because an IPv6 address contains colons itself. Without brackets,
  // "::1:7" leaves "::1" as the host, which then fails as IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      // The scope must be a number; an interface name such as "%eth0" is refused.
      const auto s = parse_decimal<std::uint32_t>(host.substr(pct + 1), 0xffffffffU);
      if (!s) return std::nullopt;
      scope = *s;
      host = host.substr(0, pct);
    }
    // inet_pton needs a null-terminated string, which a view into the middle of the text is not.
    const std::string h(host);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, h.c_str(), bytes.data()) != 1) return std::nullopt;
    return v6(bytes, *port, 0, scope);
  }
  const std::string h(host);
  std::array<std::uint8_t, 4> bytes{};
  if (inet_pton(AF_INET, h.c_str(), bytes.data()) != 1) return std::nullopt;
  return v4(bytes, *port);
}

// The caller must provide the full structure for the family stated in sa_family, since that many
// bytes are read. Null and other families give nothing.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copying into a local structure avoids reading through a pointer of the wrong type or
    // alignment.
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return v4(b, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in.sin6_addr, 16);
    // The scope id is in host order in the system structure, unlike the port and flow information,
    // so it is not swapped.
    return v6(b, ntohs(in.sin6_port), ntohl(in.sin6_flowinfo), in.sin6_scope_id);
  }
  return std::nullopt;
}

std::uint32_t SocketAddr::to_sockaddr(sockaddr_storage& out) const noexcept {
  // Clears the storage so that bytes beyond the shorter IPv4 structure are zero. The returned
  // length is the size of the structure written, not of the storage.
  std::memset(&out, 0, sizeof out);
  if (v4_) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, addr_.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(port_);
  in.sin6_flowinfo = htonl(flowinfo_);
  in.sin6_scope_id = scope_id_;
  std::memcpy(&in.sin6_addr, addr_.data(), 16);
  std::memcpy(&out, &in, sizeof in);
  return sizeof in;
}

std::string SocketAddr::to_string() const {
  // The buffer is sized for the longest IPv6 text, so it holds IPv4 text too.
  char buf[INET6_ADDRSTRLEN] = {};
  std::string out;
  out.reserve(64);
  if (v4_) {
    inet_ntop(AF_INET, addr_.data(), buf, sizeof buf);
    out.append(buf);
  } else {
    inet_ntop(AF_INET6, addr_.data(), buf, sizeof buf);
    out.push_back('[');
    out.append(buf);
    // Scope 0 means none and is left out, giving "[::1]:7"; otherwise the result looks like
    // "[fe80::1%3]:7", which parse() reads back.
    if (scope_id_ != 0) {
      out.push_back('%');
      out.append(std::to_string(scope_id_));
    }
    out.push_back(']');
  }
  out.push_back(':');
  out.append(std::to_string(port_));
  return out;
}

std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) noexcept {
  if (a.v4_ != b.v4_) return a.v4_ ? std::strong_ordering::less : std::strong_ordering::greater;
  const std::size_t n = a.v4_ ? 4 : 16;
  if (const int c = std::memcmp(a.addr_.data(), b.addr_.data(), n); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (auto c = a.port_ <=> b.port_; c != 0) return c;
  if (auto c = a.flowinfo_ <=> b.flowinfo_; c != 0) return c;
  return a.scope_id_ <=> b.scope_id_;
}

}  // namespace pellok_base

std::size_t std::hash<pellok_base::SocketAddr>::operator()(const pellok_base::SocketAddr& a) const noexcept {
  return encoding::Fnv1a()
      .byte(a.is_v4() ? 4 : 6)
      .bytes(a.addr_bytes())
      .word(a.port())
      .word(a.flowinfo())
      .word(a.scope_id())
      .hash();
}
