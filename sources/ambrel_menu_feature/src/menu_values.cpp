/*
 * Keeps a mutex-guarded copy of three settings and the open sessions, and tells observers when
 * that copy changes. Changes in the settings arrive through refresh() and changes in the sessions
 * through their own observer; both compare under the lock and notify after releasing it, so an
 * observer may call the getters without deadlock.
 */
#include "ambrel_menu_feature/menu_values.hpp"

#include <utility>

#include "user_defaults/user_defaults.hpp"

namespace ambrel_menu_feature {

MenuValues::MenuValues(std::shared_ptr<user_defaults::UserDefaults> defaults, ambrel_hosting::OpenSessions& sessions)
    : defaults_(std::move(defaults)), open_sessions_(sessions) {
  host_ = ambrel_hosting::helper_host(*defaults_);
  paused_ = ambrel_hosting::paused(*defaults_);
  menu_bar_item_ = ambrel_hosting::menu_bar_item(*defaults_);
  sessions_ = open_sessions_.get();
  // Both observers capture a bare this, so the destructor has to end them before the members go
  // away.
  stop_defaults_ = defaults_->observe([this] { refresh(); });
  stop_sessions_ = open_sessions_.observe([this](const std::vector<AmbrelOpenSession>& now) {
    {
      std::lock_guard lock(mutex_);
      if (sessions_ == now) return;
      sessions_ = now;
    }
    observers_.notify();
  });
}

MenuValues::~MenuValues() {
  if (stop_defaults_) stop_defaults_();
  if (stop_sessions_) stop_sessions_();
}

std::shared_ptr<MenuValues> MenuValues::shared() {
  static const auto values =
      std::make_shared<MenuValues>(ambrel_hosting::group_defaults(), ambrel_hosting::OpenSessions::shared());
  return values;
}

// One lock covers all four copies, so a caller never sees half of a refresh; separate getter calls
// give no such promise.
MenuValues::Snapshot MenuValues::snapshot() const {
  std::lock_guard lock(mutex_);
  return {host_, paused_, sessions_, menu_bar_item_};
}

std::optional<AmbrelHelperHost> MenuValues::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

bool MenuValues::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

std::vector<AmbrelOpenSession> MenuValues::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

bool MenuValues::menu_bar_item() const {
  std::lock_guard lock(mutex_);
  return menu_bar_item_;
}

void MenuValues::set_paused(bool paused) {
  // The write notifies the settings' observers, refresh() among them.
  defaults_->set(ambrel_hosting::kPausedKey, paused);
  // When that notification has already updated the copy, this call finds no difference and
  // observers are not told twice.
  refresh();
}

bool MenuValues::set_menu_bar_item(bool shown) {
  // An unset flag reads as shown, so setting true on fresh settings returns here and leaves the
  // key absent.
  if (menu_bar_item() == shown) return false;
  defaults_->set(ambrel_hosting::kMenuBarItemKey, shown);
  refresh();
  return true;
}

void MenuValues::reload_switch() { refresh(); }

void MenuValues::refresh() {
  // The settings are read before the lock is taken, which keeps mutex_ out of calls into
  // UserDefaults.
  auto host = ambrel_hosting::helper_host(*defaults_);
  const bool paused = ambrel_hosting::paused(*defaults_);
  const bool item = ambrel_hosting::menu_bar_item(*defaults_);
  {
    std::lock_guard lock(mutex_);
    if (host_ == host && paused_ == paused && menu_bar_item_ == item) return;
    host_ = std::move(host);
    paused_ = paused;
    menu_bar_item_ = item;
  }
  observers_.notify();
}

std::function<void()> MenuValues::observe(std::function<void()> observer) {
  return observers_.add(std::move(observer));
}

}  // namespace ambrel_menu_feature
