/*
 * Holds the state this process shares: one defaults store backed by a JSON file, typed reads of
 * its flags, serialized changes to the published helper host, and the list of open sessions with
 * its observers. A session change swaps the list under a lock and only then tells the observers.
 */
#include "ambrel_hosting/shared_state.hpp"

#include "ambrel_hosting/ambrel_installation.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {
namespace {

// Read-modify-writes of "ambrelHelperHost" in this process, one at a time.
std::mutex& helper_host_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::shared_ptr<user_defaults::UserDefaults> group_defaults() {
  // Built on the first call and kept, so the choice of file is made once and later callers share
  // the same store.
  static const auto defaults = [] {
    const std::string suite = AmbrelInstallation::is_standalone()
                                  ? AmbrelInstallation::standalone_bundle_identifier()
                                  : std::string(KestruneReleaseAuthority::kAmbrelGroupIdentifier);
    return std::make_shared<user_defaults::UserDefaults>(user_defaults::config_directory() / (suite + ".json"));
  }();
  return defaults;
}

bool paused(const user_defaults::UserDefaults& defaults) {
  return defaults.boolean(kPausedKey).value_or(false);
}

bool menu_bar_item(const user_defaults::UserDefaults& defaults) {
  return defaults.boolean(kMenuBarItemKey).value_or(true);
}

void update_helper_host(user_defaults::UserDefaults& defaults,
                        const std::function<std::optional<AmbrelHelperHost>(std::optional<AmbrelHelperHost>)>& change) {
  // Held across read, change and publish, so that two updates cannot overwrite each other.
  // `change` must not call update_helper_host itself: the mutex is not recursive.
  std::lock_guard lock(helper_host_mutex());
  auto now = helper_host(defaults);
  auto next = change(now);
  if (next != now) publish_helper_host(defaults, next);
}

OpenSessions& OpenSessions::shared() {
  static OpenSessions* const sessions = new OpenSessions();  // lives with the process
  return *sessions;
}

std::vector<AmbrelOpenSession> OpenSessions::get() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<AmbrelOpenSession> OpenSessions::exchange(std::vector<AmbrelOpenSession> sessions) {
  std::vector<AmbrelOpenSession> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(sessions_, sessions);
  }
  // Runs after the lock is released, so an observer may call get() from its callback. The exchange
  // above copies `sessions` because it is still needed here.
  observers_.notify(sessions);
  return previous;
}

std::function<void()> OpenSessions::observe(std::function<void(const std::vector<AmbrelOpenSession>&)> observer) {
  return observers_.add(std::move(observer));
}

}  // namespace ambrel_hosting

std::size_t std::hash<ambrel_hosting::AmbrelOpenSession>::operator()(
    const ambrel_hosting::AmbrelOpenSession& s) const noexcept {
  // A presence mark before the name, so an absent guest never hashes like an empty one.
  std::string fed = s.guest ? "1" + *s.guest : "0";
  fed += ambrel_directory_store::raw_value(s.service);
  return std::hash<std::string>{}(fed);
}
