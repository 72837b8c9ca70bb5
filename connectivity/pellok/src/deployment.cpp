/*
 * Reads two settings from environment variables: a list of relay URLs and the path of a PEM file
 * with extra root certificates. Each reader fetches its variable and leaves the text to a separate
 * parser, which skips entries it cannot decode and keeps the rest.
 */
#include "pellok/deployment.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "encoding/text.hpp"

namespace pellok {

std::optional<std::vector<pellok_base::RelayUrl>> relays_from(std::string_view value) {
  std::vector<pellok_base::RelayUrl> out;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto start = value.find_first_not_of(" ,\t\n", i);
    if (start == std::string_view::npos) break;
    // The last entry has no separator after it, so npos is cut to the size: in "a,b" the second
    // entry runs from 2 to 3.
    const auto end = std::min(value.find_first_of(" ,\t\n", start), value.size());
    if (auto url = pellok_base::RelayUrl::parse(value.substr(start, end - start))) out.push_back(std::move(*url));
    i = end;
  }
  // A value without one usable URL gives the same result as an unset variable.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<pellok_base::RelayUrl>> relays_from_environment() {
  const char* value = std::getenv("KR_RELAYS");
  if (value == nullptr) return std::nullopt;
  return relays_from(value);
}

std::vector<std::vector<std::uint8_t>> certificates_of_pem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  for (;;) {
    const auto begin = pem.find(kBegin, at);
    if (begin == std::string_view::npos) break;
    const auto body = begin + kBegin.size();
    const auto end = pem.find(kEnd, body);
    // A begin mark without its end mark stops the scan; certificates found before it are kept.
    if (end == std::string_view::npos) break;
    std::string base64;
    for (const char c : pem.substr(body, end - body)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64.push_back(c);
    }
    if (auto der = encoding::base64_decode(base64); der && !der->empty()) out.emplace_back(der->begin(), der->end());
    at = end + kEnd.size();
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> extra_roots_from_environment() {
  const char* path = std::getenv("KR_EXTRA_ROOTS");
  if (path == nullptr || path[0] == '\0') return {};
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened gives an empty list, just like an unset variable.
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return certificates_of_pem(text.str());
}

}  // namespace pellok
