// The account's directory as one shared value, and the client that changes it
// one record at a time. Every record is its own pair in the directory store:
//
//   host entry        "ambrel-mac-" + mac
//   guest grant       "ambrel-grant-" + address text
//   pending removal   "ambrel-removal-" + address text + "-" + hex(guest)
//   retirement        "ambrel-retire-" + address text + "-" + hex(first 32 bytes of the statement)
//
// with the record's JSON as the value. A value that does not decode stays in
// the store; it is left out of the shared value and reported again as a
// run-time issue at every decoding.
//
// Everything here is synchronous and may be called from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "ambrel_directory_store/directory_store_client.hpp"
#include "ambrel_directory_store/records.hpp"
#include "dependencies/shared_value.hpp"

namespace ambrel_directory_store {

/// Lower-case hex digits, two per byte, no separator.
std::string lowercase_hex(std::span<const std::uint8_t> bytes);

std::string key_of(const AmbrelHostEntry& r);
std::string grant_key_of(const AmbrelAddress& address);
std::string key_of(const AmbrelPendingRemoval& r);
std::string key_of(const AmbrelRetirement& r);

/// The snapshot's records in ascending key order: a later host entry or grant
/// of an address replaces the earlier one at its place; removals and
/// retirements are kept in key order. Records that do not decode are reported
/// and left out.
AmbrelDirectoryEntries decode_directory_entries(const StoreValues& snapshot);

/// The shared-state key of the directory over `store` (identifier
/// "ambrelDirectory"): load decodes the whole store; the subscription decodes
/// it again at every change.
dependencies::SharedKey<AmbrelDirectoryEntries> ambrel_directory_key(AmbrelDirectoryStoreClient store);

/// The process's directory, over the directory store in force when first asked.
std::shared_ptr<dependencies::SharedValue<AmbrelDirectoryEntries>> ambrel_directory();

struct AmbrelDirectoryClient {
  static constexpr std::string_view dependency_key = "ambrelDirectory";
  /// Backed by the directory store in force when it is made.
  static AmbrelDirectoryClient live_value();
  /// Every operation reports "Unimplemented: 'AmbrelDirectoryClient.<name>'".
  static AmbrelDirectoryClient test_value();
  static AmbrelDirectoryClient backed_by(AmbrelDirectoryStoreClient store);

  std::function<void(AmbrelHostEntry)> publishHost;
  /// Removes every host entry whose stored entry has this address.
  std::function<void(AmbrelAddress)> removeHost;
  std::function<void(AmbrelGuestGrant)> publishGrant;
  std::function<void(AmbrelAddress)> removeGrant;
  std::function<void(AmbrelPendingRemoval)> publishPendingRemoval;
  std::function<void(AmbrelPendingRemoval)> removePendingRemoval;
  std::function<void(AmbrelRetirement)> publishRetirement;
  std::function<void(AmbrelRetirement)> removeRetirement;
};

}  // namespace ambrel_directory_store
