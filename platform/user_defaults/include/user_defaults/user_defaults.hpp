// Settings that stand in for user defaults: one JSON file per suite,
// `$XDG_CONFIG_HOME/kestrune-ambrel/<suite>.json` (XDG_CONFIG_HOME defaults
// to ~/.config), holding one object of keys and values. Byte values are kept
// as {"$data": "<Base64>"}.
//
// Every read loads the file again, so writes of other processes are seen at
// the next read; every write replaces the file atomically (temporary file,
// sync, rename) and then calls this process's observers of the suite, on the
// writing thread, with no lock held. A missing file reads as empty. A file
// that is there but does not read (it does not parse, holds no object, or
// cannot be opened) also reads as empty, but is never written over: the next
// write first renames it aside to `<file>.unreadable-XXXXXX`, logs one line
// naming both, and starts afresh; when it cannot be set aside the write fails
// and nothing is written. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "dependencies/observer_list.hpp"

namespace user_defaults {

/// `$XDG_CONFIG_HOME/kestrune-ambrel` (an absolute XDG_CONFIG_HOME, else ~/.config).
std::filesystem::path config_directory();

class UserDefaults {
 public:
  /// The application's own settings ("standard.json").
  static std::shared_ptr<UserDefaults> standard();
  /// The settings in `file`.
  explicit UserDefaults(std::filesystem::path file);

  std::optional<boost::json::value> value(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::vector<std::uint8_t>> data(const std::string& key) const;

  /// False (and nothing written, the failure reported) when the file cannot be written. A failure
  /// like the last one reported is not reported again until a write succeeds.
  bool set(const std::string& key, boost::json::value value);
  bool set_data(const std::string& key, const std::vector<std::uint8_t>& bytes);
  bool remove(const std::string& key);

  /// Calls `callback` after each write through this process; returns what ends it.
  std::function<void()> observe(std::function<void()> callback);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Loaded {
    boost::json::object values;
    bool unreadable = false;  ///< there, but not readable as settings
  };
  Loaded load() const;
  /// Renames the unreadable file aside and logs it; false (logged) when it cannot.
  bool set_aside() const;
  bool write(const std::function<void(boost::json::object&)>& change);

  std::filesystem::path file_;
  mutable std::mutex mutex_;  // one read-modify-write at a time
  std::string reported_;      // the failure reported last, while writes fail (under mutex_)
  dependencies::ObserverList<> observers_;
};

}  // namespace user_defaults
