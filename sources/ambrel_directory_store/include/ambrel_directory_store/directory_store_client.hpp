// The key-value store the directory lives in: text keys, byte values, and
// change callbacks.
//
// Every operation is synchronous, never fails to its caller and may be called
// from any thread. Copies of one client value share its storage and its
// callback table. A write through the client calls every registered callback
// once, on the writing thread, after the write and before it returns, with
// no lock held (a callback may call any operation). Changes made by another
// process reach the callbacks on the thread that notices them.
//
// Two stores: one in memory, and the live one on disk (one file per key in a
// directory of its own; see disk_directory_store.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel_directory_store {

using StoreValues = std::map<std::string, std::vector<std::uint8_t>>;

/// The prefixes of the keys the directory writes; the live store keeps only
/// keys that start with one of them.
inline constexpr std::string_view kHostPrefix = "ambrel-mac-";
inline constexpr std::string_view kGrantPrefix = "ambrel-grant-";
inline constexpr std::string_view kRemovalPrefix = "ambrel-removal-";
inline constexpr std::string_view kRetirementPrefix = "ambrel-retire-";
bool is_directory_key(std::string_view key);

struct AmbrelDirectoryStoreClient {
  static constexpr std::string_view dependency_key = "ambrelDirectoryStore";
  /// The store on disk in live_folder().
  static AmbrelDirectoryStoreClient live_value();
  /// Where the live store keeps its pairs: the product's data directory's "directory".
  static std::filesystem::path live_folder();
  /// A new in-memory store over nothing.
  static AmbrelDirectoryStoreClient test_value();
  /// A store over a new in-memory dictionary holding `initial`.
  static AmbrelDirectoryStoreClient in_memory(StoreValues initial = {});

  /// A snapshot of the pairs held now.
  std::function<StoreValues()> values;
  /// Stores the value under the key, then notifies.
  std::function<void(std::string key, std::vector<std::uint8_t> value)> set;
  /// Deletes the key (absent or not), then notifies.
  std::function<void(std::string key)> remove;
  /// Registers a callback; the returned function ends the registration (a
  /// second call does nothing more).
  std::function<std::function<void()>(std::function<void()> on_change)> observe;
};

}  // namespace ambrel_directory_store
