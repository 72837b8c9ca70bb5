// The live directory store: one file per key in a directory of its own
// (mode 0700, files 0600), the file's name a filesystem-safe encoding of the
// key and its content the value.
//
// Writes go to a temporary file (its name starts with "."), which is synced,
// renamed over the key's file, and the directory synced; a torn write leaves
// only a temporary file, which readers pass over and the next opening of the
// store removes once it has been left untouched for kAbandonedAfter. `values` keeps the keys with
// a directory prefix; a file that cannot be read stays on disk untouched and
// is left out. A write that cannot be made is reported as a run-time issue.
//
// Changes made by other processes are noticed with inotify on `executor` and
// reach the callbacks there; this store's own writes notify once, on the
// writing thread. The watch ends when the last copy of the client goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel_directory_store/directory_store_client.hpp"
#include "runtime/task.hpp"

namespace ambrel_directory_store {

/// How long a temporary file stays untouched before it counts as left over
/// from a cut write (a write takes milliseconds; this is far beyond any).
inline constexpr std::chrono::minutes kAbandonedAfter{10};

/// A store over the files of `directory`, created (0700) when missing.
AmbrelDirectoryStoreClient on_disk(const std::filesystem::path& directory, runtime::Executor executor);

/// The file name of a key: letters, digits, "-", "_" and "." as they are
/// (a leading "." escaped), every other byte as "%" and two upper-case hex
/// digits.
std::string file_name_of_key(std::string_view key);
/// The key of a file name; none for a name this store does not write.
std::optional<std::string> key_of_file_name(std::string_view name);

}  // namespace ambrel_directory_store
