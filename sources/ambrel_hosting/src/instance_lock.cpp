#include "ambrel_hosting/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "ambrel_hosting/ambrel_installation.hpp"
#include "dbus/errors.hpp"
#include "dependencies/paths.hpp"
#include "diagnostics/log.hpp"

namespace ambrel_hosting {
namespace {

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "Ambrel"};
  return log;
}

// RequestName's flag and answers (the values the message bus defines).
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;
constexpr std::uint32_t kAlreadyOwner = 4;

dbus::MethodCall bus_call(std::string member, std::string name, std::optional<std::uint32_t> flags) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", std::move(member),
          [name = std::move(name), flags](dbus::MessageWriter& w) {
            w.append_string(name);
            if (flags) w.append_uint32(*flags);
          }};
}

enum class FileClaim { Taken, HeldElsewhere, LeftOut };

// The exclusive lock on `path`; the descriptor in `fd` when taken.
FileClaim lock_file(const std::filesystem::path& path, int& fd) {
  std::error_code ec;
  const auto folder = path.parent_path();
  if (!std::filesystem::exists(folder, ec)) {
    // The folders above (~/.local/share when there is no runtime folder) as the user's defaults
    // make them; the lock's own folder private.
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      logger().error("Kestrune Ambrel cannot make {}: {}", folder.string(), std::strerror(errno));
      return FileClaim::LeftOut;
    }
  }
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logger().error("Kestrune Ambrel cannot open {}: {}", path.string(), std::strerror(errno));
    return FileClaim::LeftOut;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileClaim::Taken;
  const int error = errno;
  ::close(fd);
  fd = -1;
  if (error == EWOULDBLOCK) return FileClaim::HeldElsewhere;
  logger().error("Kestrune Ambrel cannot lock {}: {}", path.string(), std::strerror(error));
  return FileClaim::LeftOut;
}

}  // namespace

std::optional<std::filesystem::path> InstanceLock::default_path() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && runtime_dir[0] == '/') return std::filesystem::path(runtime_dir) / "kestrune-ambrel" / "instance.lock";
  // No runtime folder (a login without a user session): the folder of the keys a second copy
  // would host, so the lock still keeps it out.
  const auto data = dependencies::data_directory();
  if (!data.is_absolute() || data.string().starts_with("/nonexistent")) return std::nullopt;
  return data / "instance.lock";
}

runtime::Awaitable<std::optional<InstanceLock>> InstanceLock::acquire(std::optional<std::filesystem::path> lock_path,
                                                                      dbus::BusAddress bus, runtime::Executor ex) {
  int fd = -1;
  if (lock_path) {
    if (lock_file(*lock_path, fd) == FileClaim::HeldElsewhere) co_return std::nullopt;
  } else {
    logger().error("Kestrune Ambrel has neither a runtime folder nor a home; only the session bus keeps a second copy out");
  }
  InstanceLock lock(fd, nullptr);  // releases the file lock on every early return

  auto open = dbus::BusConnection::open(std::move(bus), std::move(ex));
  auto connection = co_await std::move(open);
  if (!connection) {
    // Usual on a server: one line for all that goes without the bus.
    if (connection.error().is(dbus::BusErrc::NoBus)) {
      logger().notice("Kestrune Ambrel runs without a session bus ({}): only its lock file keeps a second copy "
                      "out, the reach switch is heard in this process only, and no desktop notification is shown",
                      connection.error());
    } else {
      logger().error("Kestrune Ambrel cannot claim its name on the session bus: {}", connection.error());
    }
    co_return std::optional<InstanceLock>(std::move(lock));
  }
  // Named before it is awaited: docs/compiler-notes.md, "A temporary in a `co_await` expression is
  // destroyed twice when the coroutine throws later".
  auto request = (*connection)->call(bus_call("RequestName", std::string(kBusName), kDoNotQueue));
  auto answer = co_await std::move(request);
  if (!answer) {
    logger().error("Kestrune Ambrel cannot claim its name on the session bus: {}", answer.error());
    co_return std::optional<InstanceLock>(std::move(lock));
  }
  auto code = answer->read_uint32();
  if (!code || (*code != kPrimaryOwner && *code != kAlreadyOwner)) co_return std::nullopt;
  lock.connection_ = std::move(*connection);
  co_return std::optional<InstanceLock>(std::move(lock));
}

runtime::Awaitable<bool> InstanceLock::main_product_helper_running(dbus::BusAddress bus, runtime::Executor ex) {
  auto open = dbus::BusConnection::open(std::move(bus), std::move(ex));
  auto connection = co_await std::move(open);
  if (!connection) co_return false;
  auto request = (*connection)->call(
      bus_call("NameHasOwner", std::string(KestruneReleaseAuthority::kAmbrelHelperBundleIdentifier), std::nullopt));
  auto answer = co_await std::move(request);
  (*connection)->close();
  if (!answer) co_return false;
  auto owned = answer->read_bool();
  co_return owned && *owned;
}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), connection_(std::move(o.connection_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (connection_) connection_->close();
    fd_ = std::exchange(o.fd_, -1);
    connection_ = std::move(o.connection_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (connection_) connection_->close();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ambrel_hosting
