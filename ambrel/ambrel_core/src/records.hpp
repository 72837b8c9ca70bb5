// Values that the engine exchanges with its peers and with the application.
#pragma once

#include <cstdint>
#include <vector>

#include "ambrel_core_records/records.hpp"
#include "wire.hpp"

namespace ambrel_core {

using Bytes = wire::Bytes;
using Key = wire::Key;
using Ports = std::vector<std::uint16_t>;

// The records the application reads back through the bindings are declared once, for both.
using ambrel_core_records::ControlRefusal;
using ambrel_core_records::InviteDetails;
using ambrel_core_records::Redemption;
using ambrel_core_records::AmbrelPerson;
using ambrel_core_records::AmbrelPendingInvite;
using ambrel_core_records::AmbrelPeople;
using ambrel_core_records::OpenSession;
using ambrel_core_records::MediaSession;
using ambrel_core_records::SessionPath;
using ambrel_core_records::SessionOpened;
using ambrel_core_records::ClockJumped;
using ambrel_core_records::HostEvent;
using ambrel_core_records::HostReach;

}  // namespace ambrel_core
