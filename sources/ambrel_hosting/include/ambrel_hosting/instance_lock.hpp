// One running copy of the program per user. Two copies would bind one host
// key and overwrite each other's kept guests, so the first thing start-up does
// is take this lock; a copy that cannot take it must leave without touching
// anything.
//
// The lock is two claims, both held for the life of the process:
//   - an exclusive flock on `$XDG_RUNTIME_DIR/kestrune-ambrel/instance.lock`
//     (without a runtime folder, `$XDG_DATA_HOME/kestrune-ambrel/instance.lock`
//     beside the keys), which catches a second copy on another session bus
//     or on none;
//   - the session-bus name "com.brevanolt.kestrune.Ambrel" (not queued),
//     which catches a second copy with another runtime directory.
// A claim that cannot be made at all (no runtime directory, no bus) is left
// out with a log line; only a claim that someone else holds means "already
// running". The lock is released when the InstanceLock is dropped or the
// process ends.
//
// Threads: acquire() and main_product_helper_running() on any executor; an
// InstanceLock may be dropped on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "dbus/bus_connection.hpp"
#include "runtime/task.hpp"

namespace ambrel_hosting {

class InstanceLock {
 public:
  static constexpr std::string_view kBusName = "com.brevanolt.kestrune.Ambrel";
  static constexpr std::string_view kAlreadyRunning = "Kestrune Ambrel is already running.";

  /// `$XDG_RUNTIME_DIR/kestrune-ambrel/instance.lock`; without an absolute
  /// XDG_RUNTIME_DIR, `instance.lock` in the data folder
  /// (dependencies::data_directory()); none without either.
  static std::optional<std::filesystem::path> default_path();

  /// Takes both claims: the file lock at `lock_file` (its folder made 0700
  /// when missing; none: left out) and the name on `bus`. None when another
  /// copy holds either claim; nothing taken is kept then.
  static runtime::Awaitable<std::optional<InstanceLock>> acquire(std::optional<std::filesystem::path> lock_file,
                                                                 dbus::BusAddress bus, runtime::Executor ex);

  /// Whether the main product's own sharing helper holds its name on `bus`
  /// (the launch conflict). False when the bus cannot tell.
  static runtime::Awaitable<bool> main_product_helper_running(dbus::BusAddress bus, runtime::Executor ex);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  /// Whether the file lock, respectively the bus name, is held.
  bool holds_file() const noexcept { return fd_ >= 0; }
  bool holds_name() const noexcept { return connection_ != nullptr; }
  /// The connection that owns the bus name (null without it): calls made to
  /// the name reach this connection.
  const std::shared_ptr<dbus::BusConnection>& name_connection() const noexcept { return connection_; }

 private:
  InstanceLock(int fd, std::shared_ptr<dbus::BusConnection> connection) : fd_(fd), connection_(std::move(connection)) {}
  int fd_ = -1;
  std::shared_ptr<dbus::BusConnection> connection_;  // owns the name while open
};

}  // namespace ambrel_hosting
