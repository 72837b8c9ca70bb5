#pragma once
// The tray icon of the menu feature: one QSystemTrayIcon with one QMenu whose
// actions are replaced in place whenever the state changes. The reach switch
// is a checkable action; "Connecting…", "Connected Now", the session rows and
// "No One" are disabled actions (a separator carries no title on every tray
// host). The icon follows whether anyone is connected; its tooltip is its
// accessible label. A left click opens the menu too. The icon is hidden while
// "ambrelMenuBarItem" is false: no tray host reports an icon the user removed.
// It shows the store's state after each change the store sees, and tells the
// store (`sharedValuesChanged`) whenever the shared values change.
//
// Threads: main thread. The store must outlive the tray.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "ambrel_menu_feature/ambrel_menu_feature.hpp"
#include "feature_store/store.hpp"

namespace ambrel_tray {

using MenuStore = feature_store::Store<ambrel_menu_feature::AmbrelMenuFeature::State,
                                       ambrel_menu_feature::AmbrelMenuFeature::Action>;

}  // namespace ambrel_tray

// Compiled once, in ambrel_tray.cpp, for every unit that holds this store.
extern template class feature_store::Store<ambrel_menu_feature::AmbrelMenuFeature::State,
                                           ambrel_menu_feature::AmbrelMenuFeature::Action>;

namespace ambrel_tray {

class AmbrelTray {
 public:
  /// `open_share_window` shows and raises the share window; `quit` starts the quit.
  AmbrelTray(MenuStore& store, std::function<void()> open_share_window, std::function<void()> quit);
  ~AmbrelTray();
  AmbrelTray(const AmbrelTray&) = delete;
  AmbrelTray& operator=(const AmbrelTray&) = delete;

  QSystemTrayIcon& icon() { return icon_; }
  QMenu& menu() { return *menu_; }
  /// The symbol shown now (for tests and the accessible label's pair).
  const std::string& symbol() const { return symbol_; }

  /// Shows the store's state again (called after every change the store sees).
  void render();

 private:
  MenuStore& store_;
  std::function<void()> open_share_window_;
  std::function<void()> quit_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon icon_;
  std::string symbol_;
  std::function<void()> stop_values_;
  feature_store::Observation observation_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ambrel_tray
