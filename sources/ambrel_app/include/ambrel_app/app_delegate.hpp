#pragma once
// The tray application's shell: the root menu store, the tray, the share
// window and the redeem windows, and what happens at launch and at quit.
//
// Launch: when the main product's own sharing helper runs, an alert "Kestrune
// Already Shares This Computer" and then the end of the program, with nothing
// started. Otherwise the hosting service starts once and the menu store gets
// `task`. No window opens at launch, unless no tray host shows the icon: then
// "Share This Computer" opens in its place, carrying the menu's reach switch
// and Quit, at launch, whenever a second start asks for the icon, and once the
// guest's windows of an invitation (the redeem window, then its confirmation)
// have all closed, so that there is always a way in and a way out (a start
// that opens a redeem window at launch shows that window alone until then).
//
// A redeemed invitation is logged and confirmed to the guest in an alert: the
// computer, the services it shares and until when, where the grant is kept,
// and that connecting takes the product's client, which is not this program.
//
// Quit (the menu's Quit, the session ending): the leaving announcement runs
// off the main thread and the program ends once it has returned; a request
// made meanwhile joins the first.
//
// Threads: main thread. The services' functions are called there; the
// leaving announcement runs on `pool`.

#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ambrel_app/redeem_window.hpp"
#include "ambrel_app/share_window.hpp"
#include "ambrel_tray/ambrel_tray.hpp"
#include "runtime/task.hpp"

class QMessageBox;

namespace ambrel_app {

inline constexpr const char* kConflictTitle = "Kestrune Already Shares This Computer";
inline constexpr const char* kConflictMessage =
    "Ambrel is on in Kestrune on this computer. Turn it off in Kestrune\u2019s Ambrel settings to use Kestrune Ambrel "
    "instead.";

/// What the shell starts and asks outside itself; the program gives the live ones.
struct AppServices {
  /// Starts the hosting service (on the pool); called at most once.
  std::function<void()> start_hosting;
  /// The leaving announcement (bounded by the hosting service).
  std::function<runtime::Awaitable<void>()> announce_leaving;
  /// Ends the program's event loop with `status`.
  std::function<void(int status)> exit;
  /// Whether a tray host shows the icon now; unset: the desktop's own answer
  /// (QSystemTrayIcon::isSystemTrayAvailable).
  std::function<bool()> tray_available;
  /// The services of this computer that answer now (run on the pool); unset: the live probe.
  AnsweringServices answering_services;
};

/// This computer as the share window shows it.
struct ThisComputer {
  std::string name;
  std::optional<std::string> model;
};

class AmbrelAppDelegate {
 public:
  AmbrelAppDelegate(AppServices services, ThisComputer computer, ambrel_invites_feature::TextLocale locale,
                    runtime::Executor pool,
                    std::shared_ptr<ambrel_menu_feature::MenuValues> values = ambrel_menu_feature::MenuValues::shared());
  ~AmbrelAppDelegate();
  AmbrelAppDelegate(const AmbrelAppDelegate&) = delete;
  AmbrelAppDelegate& operator=(const AmbrelAppDelegate&) = delete;

  /// `helper_running`: the main product's sharing helper holds its bus name.
  void launch(bool helper_running);
  void request_quit();
  /// Opens a redeem window for `link` (raising the one open for it), or an
  /// alert with the not-found message when `link` is no invitation link.
  void open_redeem(const std::string& link);
  /// A second start asked for the tray icon; without a tray host, the share
  /// window shows and is raised instead.
  void show_menu_bar_item();
  /// Whether the share window stands in for the tray: what show_menu_bar_item()
  /// shows, as far as the launch or the last request found. Any thread.
  bool window_in_trays_place() const { return window_in_trays_place_.load(); }

  ambrel_tray::MenuStore& store() { return *store_; }
  ambrel_tray::AmbrelTray& tray() { return *tray_; }
  AmbrelShareWindow& share_window() { return *share_; }
  QMessageBox* alert() const { return alert_; }
  AmbrelRedeemWindow* redeem_window() const { return redeem_; }
  bool quitting() const { return quitting_; }

 private:
  void show_alert(const QString& text, const QString& informative, std::function<void()> done);
  bool tray_available() const;
  /// The share window in the tray's place, with the menu's switch and Quit.
  void show_share_window_for_tray();
  /// A window of the guest's closed: without a tray, the share window stands in once none is left.
  void guest_window_closed();
  void confirm_redeemed(const ambrel_invites::AmbrelGuestGrant& grant);

  AppServices services_;
  ambrel_invites_feature::TextLocale locale_;
  runtime::Executor pool_;
  std::unique_ptr<ambrel_tray::MenuStore> store_;
  std::unique_ptr<AmbrelShareWindow> share_;
  std::unique_ptr<ambrel_tray::AmbrelTray> tray_;
  feature_store::StoreTask task_;
  QPointer<QMessageBox> alert_;
  QPointer<AmbrelRedeemWindow> redeem_;
  /// The alert that confirms a redeemed invitation, while it shows.
  QPointer<QMessageBox> confirmation_;
  bool launched_ = false;
  std::atomic<bool> window_in_trays_place_ = false;
  bool quitting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ambrel_app
