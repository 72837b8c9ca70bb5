#include "user_defaults/user_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "diagnostics/issue.hpp"
#include "diagnostics/log.hpp"
#include "encoding/text.hpp"
#include "strict_json/strict_json.hpp"

namespace user_defaults {
namespace json = boost::json;

namespace {

// What a failed write reports: a folder this process may not write in is named as such, since
// the bare error of the file inside it ("No such file or directory") would point elsewhere.
std::string write_failure(const std::filesystem::path& file, int error) {
  std::string text = "cannot write the settings " + file.string() + ": ";
  if (error == EROFS || error == EACCES || error == EPERM) {
    return text + "the folder " + file.parent_path().string() + " is read-only (" + std::strerror(error) + ")";
  }
  return text + std::strerror(error);
}

}  // namespace

std::filesystem::path config_directory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "kestrune-ambrel";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "kestrune-ambrel";
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  static const auto standard = std::make_shared<UserDefaults>(config_directory() / "standard.json");
  return standard;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

namespace {

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "Settings"};
  return log;
}

}  // namespace

UserDefaults::Loaded UserDefaults::load() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A file that is there but cannot be opened is not an empty one.
    const bool there = std::filesystem::exists(std::filesystem::symlink_status(file_, ec));
    return {{}, there && !ec};
  }
  std::stringstream text;
  text << in.rdbuf();
  auto v = strict_json::parse(text.str());
  if (in.bad() || !v || !v->is_object()) return {{}, true};
  return {std::move(v->as_object()), false};
}

bool UserDefaults::set_aside() const {
  auto aside = file_.string() + ".unreadable-XXXXXX";
  const int fd = ::mkostemp(aside.data(), O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  // Renamed over the empty placeholder, so an earlier unreadable file is never replaced.
  if (fd < 0 || ::rename(file_.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    if (fd >= 0) ::unlink(aside.c_str());
    logger().error("Settings {} cannot be read, and cannot be kept aside ({}); nothing is written over them",
                   file_.string(), std::strerror(error));
    return false;
  }
  logger().error("Settings {} cannot be read; kept as {}, and the settings start afresh", file_.string(), aside);
  return true;
}

std::optional<json::value> UserDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto loaded = load();
  const auto* v = loaded.values.if_contains(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::optional<std::vector<std::uint8_t>> UserDefaults::data(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* b = v->as_object().if_contains("$data");
  if (b == nullptr || !b->is_string()) return std::nullopt;
  auto bytes = encoding::base64_decode(std::string_view(b->as_string()));
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool UserDefaults::set(const std::string& key, json::value value) {
  return write([&](json::object& o) { o[key] = std::move(value); });
}

bool UserDefaults::set_data(const std::string& key, const std::vector<std::uint8_t>& bytes) {
  return set(key, json::object{{"$data", encoding::base64_encode(bytes)}});
}

bool UserDefaults::remove(const std::string& key) {
  return write([&](json::object& o) { o.erase(key); });
}

bool UserDefaults::write(const std::function<void(json::object&)>& change) {
  {
    std::lock_guard lock(mutex_);
    auto loaded = load();
    // Settings that do not read are kept, not replaced by what little this write knows.
    if (loaded.unreadable && !set_aside()) return false;
    auto& o = loaded.values;
    change(o);
    const auto text = json::serialize(o);
    std::error_code made;
    std::filesystem::create_directories(file_.parent_path(), made);
    auto tmp = (file_.parent_path() / ".settings-XXXXXX").string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    // The first failure's errno, kept before close or unlink can change it; a folder that could
    // not be made is the cause of the file that then cannot be.
    int error = fd >= 0 ? 0 : (made ? made.value() : errno);
    std::size_t done = 0;
    while (error == 0 && done < text.size()) {
      const auto n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : EIO;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (fd >= 0) ::close(fd);
    if (error == 0 && ::rename(tmp.c_str(), file_.c_str()) != 0) error = errno;
    if (error != 0) {
      if (fd >= 0) ::unlink(tmp.c_str());
      // Each write that fails alike would say it again: once is enough.
      auto failure = write_failure(file_, error);
      if (failure != reported_) diagnostics::report_issue(failure);
      reported_ = std::move(failure);
      return false;
    }
    reported_.clear();
  }
  observers_.notify();
  return true;
}

std::function<void()> UserDefaults::observe(std::function<void()> callback) {
  return observers_.add(std::move(callback));
}

}  // namespace user_defaults
