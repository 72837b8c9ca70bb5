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

// Why `text` is no http or https URL with a host; none when it is one.
std::optional<std::string> url_fault(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return "has no scheme; write it as https://" + std::string(text) + "/";
  const auto scheme = text.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return "is not an https or http URL";
  const auto rest = text.substr(scheme_end + 3);
  const auto host = rest.substr(0, rest.find_first_of(":/?#"));
  if (host.empty()) return "names no server";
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
      if (const auto fault = url_fault(relay)) {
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
    if (const auto fault = url_fault(*discovery)) {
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
