/*
 * Finds which services answer on this machine and words what is missing. The ports from the setup
 * probe become a set of services, and that set is reduced to one of four cases. Both wording
 * functions switch on the same case, so they agree on what is missing, and they return nothing
 * when both services answer.
 */
#include "ambrel_hosting/local_services.hpp"

#include <utility>

#include "ambrel_hosting/hosting_clients.hpp"
#include "dependencies/dependencies.hpp"

namespace ambrel_hosting {

using ambrel_directory_store::AmbrelService;

runtime::Awaitable<std::set<AmbrelService>> answering_services() {
  auto probed = dependencies::get<ThisMachineClient>()->setup();
  const auto setup = co_await std::move(probed);
  const std::vector<std::uint16_t> ports(setup.answering_ports.begin(), setup.answering_ports.end());
  co_return ambrel_directory_store::services_from_ports(ports);
}

namespace {

// Which of the two services does not answer: none, SSH, screen sharing, or both.
enum class Missing { None, Ssh, ScreenSharing, Both };

// Only SSH and screen sharing are looked at; an empty set gives Both.
Missing missing_of(const std::set<AmbrelService>& answering) {
  const bool ssh = answering.contains(AmbrelService::Ssh);
  const bool screen = answering.contains(AmbrelService::ScreenSharing);
  if (ssh && screen) return Missing::None;
  if (!ssh && !screen) return Missing::Both;
  // Exactly one service answers by now, so `ssh` alone decides: with only SSH answering,
  // ScreenSharing is the missing one.
  return ssh ? Missing::ScreenSharing : Missing::Ssh;
}

}  // namespace

std::optional<std::string> missing_services_line(const std::set<AmbrelService>& answering) {
  switch (missing_of(answering)) {
    case Missing::None:
      return std::nullopt;
    case Missing::Both:
      return "Nothing listens on 127.0.0.1 port 22 (SSH) or port 5900 (screen sharing): whoever connects reaches "
             "no service until an SSH server or a screen-sharing server listens there";
    case Missing::Ssh:
      return "Nothing listens on 127.0.0.1 port 22: Terminal and Files reaches no one until an SSH server listens "
             "there";
    case Missing::ScreenSharing:
      return "Nothing listens on 127.0.0.1 port 5900: Screen Sharing reaches no one until a screen-sharing server "
             "listens there";
  }
  // The cases above all return; this keeps control from running off the end for a value outside
  // the enumeration.
  return std::nullopt;
}

// The wording for a window. With only screen sharing answering, the case is Ssh and the note says
// that Terminal and Files isn't offered.
std::optional<std::string> missing_services_note(const std::set<AmbrelService>& answering) {
  switch (missing_of(answering)) {
    case Missing::None:
      return std::nullopt;
    case Missing::Both:
      return "There is nothing to invite anyone to yet: no SSH server listens on port 22 and no screen-sharing "
             "server on port 5900. Start one: this window offers it within a few seconds.";
    case Missing::Ssh:
      return "Terminal and Files isn\u2019t offered: no SSH server listens on port 22.";
    case Missing::ScreenSharing:
      return "Screen Sharing isn\u2019t offered: no screen-sharing server listens on port 5900.";
  }
  return std::nullopt;
}

}  // namespace ambrel_hosting
