#include "desktop_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "diagnostics/log.hpp"

namespace kestrune_ambrel {

namespace {

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "Ambrel"};
  return log;
}

const std::string kWhy =
    "Kestrune Ambrel does not run as root: it would share root\u2019s account with the people you invite, make "
    "invites without asking for a password, and not reach your desktop.";

std::string refusal() {
  return kWhy +
         " Start it as the desktop user whose computer it shares (only installing needs root); started through "
         "sudo, it runs as the user who called sudo. Where root is the only user (a container), start it with " +
         kRunAsRootVariable + "=1.";
}

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

std::optional<User> user_named(const char* name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return User{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir != nullptr ? found->pw_dir : ""};
}

// Whether `path` exists and belongs to `uid`.
bool owned_by(const std::string& path, uid_t uid) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_uid == uid;
}

bool within(std::string_view path, std::string_view folder) {
  if (folder.empty() || folder == "/" || !path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

// Keeps a folder variable that names one of the user's folders; drops one of root's (the user's
// default then applies).
void keep_if_theirs(const char* variable, const User& user) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return;
  if (value[0] == '/' && (within(value, user.home) || owned_by(value, user.uid))) return;
  ::unsetenv(variable);
}

// The user's own runtime folder: the one it was handed when it is theirs and private, else
// /run/user/<uid> when that is; none otherwise.
std::optional<std::string> runtime_folder(const User& user) {
  const auto usable = [&](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid &&
           (st.st_mode & 077) == 0;
  };
  if (const char* given = std::getenv("XDG_RUNTIME_DIR"); given != nullptr && usable(given)) return given;
  const std::string own = "/run/user/" + std::to_string(user.uid);
  if (usable(own)) return own;
  return std::nullopt;
}

// The session: what root's start was handed that is the user's, the rest from the user's entry.
void take_session(const User& user) {
  ::setenv("HOME", user.home.c_str(), 1);
  ::setenv("USER", user.name.c_str(), 1);
  ::setenv("LOGNAME", user.name.c_str(), 1);
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    keep_if_theirs(variable, user);
  }
  const auto runtime = runtime_folder(user);
  if (runtime) {
    ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // A bus address at a socket path is kept only when the socket is the user's; any other form is
  // what sudo -E kept of the user's own session.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  constexpr std::string_view kPath = "unix:path=";
  if (bus != nullptr && std::string_view(bus).starts_with(kPath)) {
    std::string path(std::string_view(bus).substr(kPath.size()));
    path = path.substr(0, path.find(','));
    if (!owned_by(path, user.uid)) bus = nullptr;
  }
  if (bus == nullptr) {
    if (runtime && owned_by(*runtime + "/bus", user.uid)) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", (std::string(kPath) + *runtime + "/bus").c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  for (const char* variable : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "SUDO_COMMAND", "SUDO_HOME"}) {
    ::unsetenv(variable);
  }
}

// The user's groups, group and user ids, in the order that leaves no way back.
std::optional<std::string> become(const User& user) {
  if (::initgroups(user.name.c_str(), user.gid) != 0) return std::string("initgroups: ") + std::strerror(errno);
  if (::setgid(user.gid) != 0) return std::string("setgid: ") + std::strerror(errno);
  if (::setuid(user.uid) != 0) return std::string("setuid: ") + std::strerror(errno);
  if (::setuid(0) == 0) return std::string("root could be taken back");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> leave_root(char** argv) {
  if (::geteuid() != 0) return std::nullopt;
  if (const char* allowed = std::getenv(kRunAsRootVariable); allowed != nullptr && std::string_view(allowed) == "1") {
    return std::nullopt;
  }
  const char* name = std::getenv("SUDO_USER");
  if (name == nullptr || *name == '\0') return refusal();
  const auto user = user_named(name);
  if (!user || user->uid == 0) return refusal();
  if (const char* uid = std::getenv("SUDO_UID"); uid != nullptr && std::to_string(user->uid) != uid) {
    return kWhy + " sudo names the user " + user->name + " but another user id (" + uid +
           "); start it as the desktop user yourself.";
  }
  // Named before the identity changes: the program starts again from the file it was started from.
  std::vector<char> self(4096);
  const auto length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return kWhy + " It could not find its own program to start again as " + user->name + ".";
  const std::string program(self.data(), static_cast<std::size_t>(length));
  take_session(*user);
  if (auto failed = become(*user)) {
    return kWhy + " It could not become " + user->name + ", who called sudo (" + *failed +
           "); start it as that user yourself.";
  }
  // Files that are root's alone are out of reach now; the display then reads the user's own.
  if (const char* authority = std::getenv("XAUTHORITY"); authority != nullptr && ::access(authority, R_OK) != 0) {
    ::unsetenv("XAUTHORITY");
  }
  if (::access(".", X_OK) != 0 && ::chdir(user->home.c_str()) != 0 && ::chdir("/") != 0) {
    return "Kestrune Ambrel could not enter a folder as " + user->name + ".";
  }
  logger().notice("Kestrune Ambrel was started through sudo; it runs as {}, who called sudo, and shares that "
                  "user\u2019s computer",
                  user->name);
  // Started again, nothing of the start as root is left in the process.
  ::execv(program.c_str(), argv);
  return "Kestrune Ambrel could not start again as " + user->name + ": " + std::strerror(errno);
}

}  // namespace kestrune_ambrel
