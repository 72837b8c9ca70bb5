#include "ambrel_hosting/deployment_notes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "ambrel_hosting/ambrel_helper.hpp"

namespace ambrel_hosting {
namespace {

std::optional<std::string> value_of(const std::map<std::string, std::string>& environment, const char* name) {
  const auto found = environment.find(name);
  if (found == environment.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// What kind of server a URL names: the discovery client adds the key as one more path segment
// to its URL, so that URL names the path records are kept under, without a "/" at its end.
enum class Kind { Relay, Discovery };

// The path the discovery relays of this project keep records under.
constexpr std::string_view kDiscoveryPath = "/beacon";

// `authority_and_path` (no scheme) as a discovery relay's URL that works: its own path without
// the "/" at its end, or the usual path when it has none.
std::string discovery_url(std::string_view authority_and_path) {
  std::string path(authority_and_path.substr(std::min(authority_and_path.find('/'), authority_and_path.size())));
  const std::string authority(authority_and_path.substr(0, authority_and_path.size() - path.size()));
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = kDiscoveryPath;
  return "https://" + authority + path;
}

// Why `text` is no usable http or https URL of a server of `kind`; none when it is one.
std::optional<std::string> url_fault(std::string_view text, Kind kind) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return "has no scheme; write it as " +
           (kind == Kind::Relay ? "https://" + std::string(text.substr(0, text.find('/'))) + "/" : discovery_url(text));
  }
  const auto scheme = text.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return "is not an https or http URL";
  const auto rest = text.substr(scheme_end + 3);
  const auto host = rest.substr(0, rest.find_first_of(":/?#"));
  if (host.empty()) return "names no server";
  if (kind == Kind::Discovery && text.back() == '/') {
    // The key would follow an empty segment ("…//<key>"), where no discovery relay keeps records.
    std::string url = discovery_url(rest);
    if (scheme == "http") url.replace(0, 5, "http");
    return "ends with \u201c/\u201d, so each record would go to a path ending in \u201c//<key>\u201d; write it as " + url;
  }
  return std::nullopt;
}

}  // namespace

DeploymentNotes deployment_notes(const std::map<std::string, std::string>& environment) {
  DeploymentNotes notes;
  const auto relays = value_of(environment, "KR_RELAYS");
  bool usable_relay = false;
  if (relays) {
    const std::string_view all(*relays);
    std::size_t i = 0;
    while (i < all.size()) {
      const auto start = all.find_first_not_of(" ,\t\n", i);
      if (start == std::string_view::npos) break;
      const auto end = std::min(all.find_first_of(" ,\t\n", start), all.size());
      const auto relay = all.substr(start, end - start);
      if (const auto fault = url_fault(relay, Kind::Relay)) {
        notes.bad_values.push_back("KR_RELAYS: \u201c" + std::string(relay) + "\u201d " + *fault + ".");
      } else {
        usable_relay = true;
      }
      i = end;
    }
  }
  const auto discovery = value_of(environment, "KR_DISCOVERY_RELAY");
  bool usable_discovery = false;
  if (discovery) {
    if (const auto fault = url_fault(*discovery, Kind::Discovery)) {
      notes.bad_values.push_back("KR_DISCOVERY_RELAY: \u201c" + *discovery + "\u201d " + *fault + ".");
    } else {
      usable_discovery = true;
    }
  }
  if (const auto roots = value_of(environment, "KR_EXTRA_ROOTS")) {
    std::ifstream file(*roots, std::ios::binary);
    if (!file) {
      notes.bad_values.push_back("KR_EXTRA_ROOTS: " + *roots + " cannot be read (" + std::strerror(errno) + ").");
    } else {
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        notes.bad_values.push_back("KR_EXTRA_ROOTS: " + *roots + " holds no PEM certificate.");
      }
    }
  }
  if (!usable_relay || !usable_discovery) {
    std::string missing = !usable_relay && !usable_discovery ? "KR_RELAYS and KR_DISCOVERY_RELAY name"
                          : !usable_relay                    ? "KR_RELAYS names"
                                                             : "KR_DISCOVERY_RELAY names";
    notes.unreachable = "Other computers cannot reach this one until " + missing +
                        " servers of your own (see kestrune-ambrel --help).";
  }
  return notes;
}

DeploymentNotes deployment_notes() {
  std::map<std::string, std::string> environment;
  for (const char* name : {"KR_RELAYS", "KR_DISCOVERY_RELAY", "KR_EXTRA_ROOTS"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return deployment_notes(environment);
}

void log_deployment_notes(const DeploymentNotes& notes) {
  for (const auto& bad : notes.bad_values) AmbrelHelper::logger().error("{}", bad);
  if (notes.unreachable) AmbrelHelper::logger().warning("{}", *notes.unreachable);
}

}  // namespace ambrel_hosting
