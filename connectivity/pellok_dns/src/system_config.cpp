/*
 * Turns resolver settings and a hosts table from text into values that can be queried. Both
 * parsers take the same path: the text is cut into lines, comments are removed, the rest is split
 * into words, and the first word decides what happens. Lines that cannot be used are skipped
 * without an error, and a file that cannot be opened reads as empty text, so loading it gives the
 * defaults. Host names pass through canonical_name both when stored and when looked up, which is
 * what makes lookups ignore ASCII case and a final dot.
 */
#include "pellok_dns/system_config.hpp"

#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace pellok_dns {
namespace {

// The C library's files are small; anything larger is not one of them.
constexpr std::size_t kMaxFileSize = 1 << 20;

// The words are views into the line, so they must not outlive the text being parsed. Carriage
// returns count as blanks, which lets files with CRLF line ends parse cleanly.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    // Trailing blanks leave end equal to at, and no empty word is added.
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The line without its comment (from '#' or ';' on, as the C library reads resolv.conf).
std::string_view strip_comment(std::string_view line, std::string_view markers) {
  const auto at = line.find_first_of(markers);
  return at == std::string_view::npos ? line : line.substr(0, at);
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  // The comparison includes the end, so text ending in a newline yields one last empty line; both
  // parsers ignore lines without words.
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    f(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
}

// The number must fill the rest of the word: "ndots:2" gives 2 for the key "ndots:", while
// "ndots:", "ndots:2x" and a value too large for unsigned give nothing.
std::optional<unsigned> option_value(std::string_view word, std::string_view key) {
  if (word.size() <= key.size() || word.substr(0, key.size()) != key) return std::nullopt;
  unsigned v = 0;
  const auto digits = word.substr(key.size());
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// An address with an optional "%scope" (an interface name or number).
std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
  std::string addr(text);
  std::string scope;
  if (const auto pct = addr.find('%'); pct != std::string::npos) {
    scope = addr.substr(pct + 1);
    addr.resize(pct);
  }
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(addr, ec);
  if (ec) return std::nullopt;
  if (!scope.empty()) {
    // Only IPv6 addresses carry a scope, so an IPv4 address with one is refused as a whole.
    if (!a.is_v6()) return std::nullopt;
    unsigned long id = 0;
    const auto [ptr, fec] = std::from_chars(scope.data(), scope.data() + scope.size(), id);
    // A scope that is not entirely a number is looked up as an interface name. The lookup gives 0
    // for an unknown interface, so the next check refuses both that and a literal "%0".
    if (fec != std::errc{} || ptr != scope.data() + scope.size()) id = if_nametoindex(scope.c_str());
    if (id == 0 || id > 0xffffffffUL) return std::nullopt;
    auto v6 = a.to_v6();
    v6.scope_id(static_cast<unsigned>(id));
    a = v6;
  }
  return a;
}

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // A piece at a time: a buffer of the largest size would be allocated and zero-filled for a
  // file of a few hundred bytes, and once freed would hold the allocator's pages.
  std::string out;
  char piece[4096];
  while (in && out.size() < kMaxFileSize) {
    // The last piece is shortened so that the result stops exactly at the limit; the rest of a
    // larger file is dropped.
    in.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, kMaxFileSize - out.size())));
    // The final read usually fails for want of a full piece but still delivers bytes, so they are
    // appended before the loop tests the stream again.
    out.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

}  // namespace

// Lowers A to Z only, whatever the locale, and drops a single final dot: "Example.ORG." becomes
// "example.org", and "." becomes empty.
std::string canonical_name(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

ResolvConf ResolvConf::parse(std::string_view text) {
  ResolvConf conf;
  for_each_line(text, [&](std::string_view raw) {
    const auto words = split_words(strip_comment(raw, "#;"));
    if (words.empty()) return;
    const auto key = words[0];
    if (key == "nameserver" && words.size() >= 2) {
      // Servers beyond the limit are ignored, so the first ones in the file win. An address that
      // does not parse takes up no place.
      if (conf.nameservers.size() >= kMaxNameservers) return;
      if (auto a = parse_address(words[1])) conf.nameservers.push_back(*a);
    } else if ((key == "search" || key == "domain") && words.size() >= 2) {
      // A later "search" or "domain" line replaces the earlier list instead of adding to it. A
      // line holding just "." therefore leaves the list empty.
      conf.search.clear();
      for (std::size_t i = 1; i < words.size() && conf.search.size() < kMaxSearch; ++i) {
        auto name = canonical_name(words[i]);
        if (!name.empty()) conf.search.push_back(std::move(name));
      }
      // "domain" names a single domain, so further words on its line are cut off.
      if (key == "domain") conf.search.resize(std::min<std::size_t>(conf.search.size(), 1));
    } else if (key == "options") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (auto v = option_value(words[i], "ndots:")) {
          conf.ndots = std::min(*v, 15U);
        } else if (auto t = option_value(words[i], "timeout:")) {
          // Values outside the range are pulled in, not refused: "timeout:0" becomes 1 second and
          // "timeout:90" becomes 30.
          conf.timeout = std::chrono::seconds(std::clamp(*t, 1U, 30U));
        } else if (auto n = option_value(words[i], "attempts:")) {
          conf.attempts = std::clamp(*n, 1U, 5U);
        } else if (words[i] == "rotate") {
          conf.rotate = true;
        }
      }
    }
  });
  return conf;
}

ResolvConf ResolvConf::load(const std::filesystem::path& path) {
  return parse(read_small_file(path));
}

HostsFile HostsFile::parse(std::string_view text) {
  HostsFile hosts;
  for_each_line(text, [&](std::string_view raw) {
    const auto words = split_words(strip_comment(raw, "#"));
    if (words.size() < 2) return;
    const auto addr = parse_address(words[0]);
    if (!addr) return;
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto name = canonical_name(words[i]);
      if (name.empty()) continue;
      // Names repeated on several lines share one entry, which gathers their addresses in file
      // order without duplicates.
      auto& entry = hosts.entries_[name];
      if (addr->is_v4()) {
        if (std::find(entry.v4.begin(), entry.v4.end(), addr->to_v4()) == entry.v4.end())
          entry.v4.push_back(addr->to_v4());
      } else if (std::find(entry.v6.begin(), entry.v6.end(), addr->to_v6()) == entry.v6.end()) {
        entry.v6.push_back(addr->to_v6());
      }
    }
  });
  return hosts;
}

HostsFile HostsFile::load(const std::filesystem::path& path) {
  return parse(read_small_file(path));
}

// Returns a copy. An empty result means either an unknown name or one listed with IPv6 addresses
// only; contains tells the two apart.
std::vector<boost::asio::ip::address_v4> HostsFile::v4(std::string_view name) const {
  const auto it = entries_.find(canonical_name(name));
  return it == entries_.end() ? std::vector<boost::asio::ip::address_v4>{} : it->second.v4;
}

std::vector<boost::asio::ip::address_v6> HostsFile::v6(std::string_view name) const {
  const auto it = entries_.find(canonical_name(name));
  return it == entries_.end() ? std::vector<boost::asio::ip::address_v6>{} : it->second.v6;
}

bool HostsFile::contains(std::string_view name) const {
  return entries_.find(canonical_name(name)) != entries_.end();
}

}  // namespace pellok_dns
