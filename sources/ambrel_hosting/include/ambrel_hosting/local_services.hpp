// The services of this computer that sessions are carried to: an SSH server on 127.0.0.1 port 22
// (Terminal and Files) and a screen-sharing server on 127.0.0.1 port 5900 (Screen Sharing). The
// program starts neither, so it asks which of them answer (ThisMachineClient.setup(), a fresh probe each
// time, at most about a second): once a host of this computer serves, where the hosting service
// logs what is missing, and by the share window, which offers only what answers (it asks when it
// is shown or brought to the front, and every few seconds while nothing answers).
//
// Threads: answering_services() on any executor; the texts anywhere.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "ambrel_directory_store/records.hpp"
#include "runtime/task.hpp"

namespace ambrel_hosting {

/// The services whose local port accepts a connection now (the `thisMachine` dependency's probe).
runtime::Awaitable<std::set<ambrel_directory_store::AmbrelService>> answering_services();

/// The log line on the services that do not answer; none when both do.
std::optional<std::string> missing_services_line(const std::set<ambrel_directory_store::AmbrelService>& answering);

/// The share window's line on the services it cannot offer, and what to do; none when both answer.
std::optional<std::string> missing_services_note(const std::set<ambrel_directory_store::AmbrelService>& answering);

}  // namespace ambrel_hosting
