// How a reader judges a host's presence record, and the process-wide table
// of the relays through which hosts found online are dialled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records.hpp"

namespace ambrel_core::presence {

/// Records older or newer than this against the reader's clock read as gone.
inline constexpr std::uint64_t kFreshMicros = 660'000'000;

/// What a reader took from a host's newest record.
struct Record {
  std::uint64_t timestamp_micros = 0;      // the signed packet's timestamp
  std::optional<std::string> first_relay;  // the record's first relay address, if any
};

/// Online when the record names a relay and its timestamp is within 660
/// seconds of `now_micros`, in either direction.
bool is_online(const Record& record, std::uint64_t now_micros);

/// Judges a host's record and keeps or drops its relay in the table. Returns
/// whether the host is online. No record (the fetch failed, found nothing, or
/// the packet did not parse) reads as not online and leaves the table as it is.
bool observe(const Key& host, const std::optional<Record>& record, std::uint64_t now_micros);

/// The relay of a host found online, from the process-wide table.
std::optional<std::string> relay_hint(const Key& host);

}  // namespace ambrel_core::presence
