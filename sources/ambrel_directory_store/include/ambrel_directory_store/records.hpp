// The directory's values: the services a host offers, the account's hosts,
// the grants it holds as a guest, and what its devices still have to deliver
// (guest removals, group retirements), with their JSON form.
//
// JSON: one object per record, keys the field names; absent optionals left
// out (null reads as absent); bytes as standard Base64; dates as seconds,
// with fraction, since 2001-01-01 00:00:00 UTC; services as their raw values.
// Keys not listed are ignored. A record that fails anywhere fails whole.
//
// All types are plain values, safe to copy and share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace ambrel_directory_store {

using ambrel_address::AmbrelAddress;
using Bytes = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;

enum class AmbrelService { ScreenSharing, Ssh };
/// Both services in declaration order.
inline constexpr AmbrelService kAllServices[] = {AmbrelService::ScreenSharing, AmbrelService::Ssh};

/// 5900 screen sharing, 22 secure shell; none for any other port.
std::optional<AmbrelService> service_from_port(std::uint16_t port);
std::uint16_t port_of(AmbrelService s);
/// Exactly "screenSharing" or "ssh" (case-sensitive).
std::optional<AmbrelService> service_from_raw_value(std::string_view raw);
std::string_view raw_value(AmbrelService s);
/// The services of the ports that name one; other ports are dropped.
std::set<AmbrelService> services_from_ports(std::span<const std::uint16_t> ports);
/// The ports of the services, in declaration order.
std::vector<std::uint16_t> ports_of(const std::set<AmbrelService>& services);

/// A host of the account.
struct AmbrelHostEntry {
  std::string mac;  ///< the identifier of the computer that runs the host
  AmbrelAddress address;
  std::string name;
  std::optional<std::string> model;
  std::set<AmbrelService> services;
  const AmbrelAddress& id() const { return address; }
  bool operator==(const AmbrelHostEntry&) const = default;
};

/// A grant the account keeps as a guest of another person's host.
struct AmbrelGuestGrant {
  AmbrelAddress address;
  std::string name;
  std::set<AmbrelService> services;
  std::optional<Date> access_until;  ///< none: until the host's owner removes the guest
  const AmbrelAddress& id() const { return address; }
  bool operator==(const AmbrelGuestGrant&) const = default;
};

/// A guest removal not yet delivered to the host.
struct AmbrelPendingRemoval {
  AmbrelAddress address;
  Bytes guest;  ///< the guest's group public key
  bool operator==(const AmbrelPendingRemoval&) const = default;
};

/// A group retirement not yet delivered to the host.
struct AmbrelRetirement {
  AmbrelAddress address;
  Bytes statement;
  bool operator==(const AmbrelRetirement&) const = default;
};

/// The decoded directory. `hosts` and `guest_grants` keep insertion order and
/// at most one element per address.
struct AmbrelDirectoryEntries {
  std::vector<AmbrelHostEntry> hosts;
  std::vector<AmbrelGuestGrant> guest_grants;
  std::vector<AmbrelPendingRemoval> pending_removals;
  std::vector<AmbrelRetirement> retirements;

  bool owns_host(const AmbrelAddress& address) const;
  bool operator==(const AmbrelDirectoryEntries&) const = default;
};

/// A record that does not decode.
enum class DirectoryRecordErrc { DataCorrupted = 1 };
const diagnostics::ErrorDomain& error_domain(DirectoryRecordErrc) noexcept;

std::string to_json(const AmbrelHostEntry& r);
std::string to_json(const AmbrelGuestGrant& r);
std::string to_json(const AmbrelPendingRemoval& r);
std::string to_json(const AmbrelRetirement& r);

diagnostics::Result<AmbrelHostEntry> host_entry_from_json(std::string_view json);
diagnostics::Result<AmbrelGuestGrant> guest_grant_from_json(std::string_view json);
diagnostics::Result<AmbrelPendingRemoval> pending_removal_from_json(std::string_view json);
diagnostics::Result<AmbrelRetirement> retirement_from_json(std::string_view json);

/// Seconds since 2001-01-01 00:00:00 UTC, and back. A count beyond the
/// dates a Date holds gives Date::max() (Date::min() below them, and for NaN).
double seconds_since_2001(Date d);
Date date_from_seconds_since_2001(double s);

}  // namespace ambrel_directory_store
