// The system's DNS configuration as this host keeps it: /etc/resolv.conf (name servers,
// search domains, options) and /etc/hosts (static names). Parsing is pure and total: any
// text gives a configuration, lines that cannot be read are skipped, as the C library does.
// systemd-resolved's stub (127.0.0.53) is a name server like any other.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pellok_dns {

struct ResolvConf {
  // At most kMaxNameservers, in file order (the C library reads no more).
  static constexpr std::size_t kMaxNameservers = 3;
  static constexpr std::size_t kMaxSearch = 6;

  std::vector<boost::asio::ip::address> nameservers;
  // Suffixes tried for names with fewer than `ndots` dots; the last "search" or "domain"
  // line wins.
  std::vector<std::string> search;
  unsigned ndots = 1;                          // options ndots:n, at most 15
  std::chrono::seconds timeout{5};             // options timeout:n, 1 to 30
  unsigned attempts = 2;                       // options attempts:n, 1 to 5
  bool rotate = false;                         // options rotate

  static ResolvConf parse(std::string_view text);
  // An unreadable or missing file is an empty configuration.
  static ResolvConf load(const std::filesystem::path& path);
  friend bool operator==(const ResolvConf&, const ResolvConf&) = default;
};

class HostsFile {
 public:
  static HostsFile parse(std::string_view text);
  static HostsFile load(const std::filesystem::path& path);

  // The addresses of a name (any case, a final dot ignored) in file order; empty when the
  // file does not name it.
  [[nodiscard]] std::vector<boost::asio::ip::address_v4> v4(std::string_view name) const;
  [[nodiscard]] std::vector<boost::asio::ip::address_v6> v6(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::vector<boost::asio::ip::address_v4> v4;
    std::vector<boost::asio::ip::address_v6> v6;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// A name as the cache and the hosts table key it: lower case (ASCII), no final dot.
[[nodiscard]] std::string canonical_name(std::string_view name);

}  // namespace pellok_dns
