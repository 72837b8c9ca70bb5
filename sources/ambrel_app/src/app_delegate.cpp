/*
 * Joins the menu store, the tray, the share window and the windows for a received invitation, and
 * decides which of them is on screen. The constructor builds the store, share window and tray
 * around the same menu values; launch() then either reports a conflict, or starts hosting and lets
 * the share window take the tray's place where none is available. open_redeem() turns a link into
 * a window, whose success raises a confirmation alert; the end of either reaches
 * guest_window_closed(). Callbacks sent through the pool or waiting on a guest window hold a weak
 * pointer to alive_, which the destructor lets go of first.
 */
#include "ambrel_app/app_delegate.hpp"

#include <QMessageBox>
#include <QMetaObject>
#include <QSystemTrayIcon>

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_app/invite_link.hpp"
#include "ambrel_directory_store/directory_store_client.hpp"
#include "ambrel_invites_feature/share_texts.hpp"
#include "dependencies/clock.hpp"
#include "runtime/clock.hpp"
#include "design_system/escaping.hpp"
#include "diagnostics/log.hpp"
#include "ui_runtime/main_thread_executor.hpp"

namespace ambrel_app {

using ambrel_menu_feature::AmbrelMenuFeature;

namespace {

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "Ambrel"};
  return log;
}

// Takes both functions by value, so they live in the coroutine's frame until the announcement has
// finished. With no announcement, `then` runs straight away.
runtime::Awaitable<void> leave_then(std::function<runtime::Awaitable<void>()> announce, std::function<void()> then) {
  if (announce) {
    auto leaving = announce();
    co_await std::move(leaving);
  }
  then();
}

}  // namespace

AmbrelAppDelegate::AmbrelAppDelegate(AppServices services, ThisComputer computer,
                                     ambrel_invites_feature::TextLocale locale, runtime::Executor pool,
                                     std::shared_ptr<ambrel_menu_feature::MenuValues> values)
    : services_(std::move(services)), locale_(std::move(locale)), pool_(std::move(pool)) {
  auto ui = ui_runtime::main_thread_executor();
  store_ = std::make_unique<ambrel_tray::MenuStore>(AmbrelMenuFeature::State(values), AmbrelMenuFeature::reducer(),
                                                    ui);
  // "Last connected" is told relative to the clock every feature reads.
  share_ = std::make_unique<AmbrelShareWindow>(
      values, std::move(computer.name), std::move(computer.model), locale_,
      [] { return std::chrono::time_point_cast<ambrel_invites::Date::duration>(dependencies::clock().wall_now()); },
      pool_, services_.answering_services);
  tray_ = std::make_unique<ambrel_tray::AmbrelTray>(
      *store_, [this] { share_->show_and_raise(); }, [this] { request_quit(); });
}

AmbrelAppDelegate::~AmbrelAppDelegate() {
  // Let go first, so a callback that still waits finds its weak pointer expired and leaves the
  // members alone while they are taken down.
  alive_.reset();
  task_.cancel();
  delete redeem_.data();
  delete alert_.data();
  delete confirmation_.data();  // none when it was the last alert
}

void AmbrelAppDelegate::launch(bool helper_running) {
  if (launched_) return;
  launched_ = true;
  if (helper_running) {
    // Nothing else starts in this case, neither hosting nor the menu task, and the program is
    // asked to end with code 1 when the alert is dismissed.
    show_alert(kConflictTitle, kConflictMessage, [this] {
      if (services_.exit) services_.exit(1);
    });
    return;
  }
  if (services_.start_hosting) services_.start_hosting();
  task_ = store_->send(AmbrelMenuFeature::Task{});
  window_in_trays_place_ = !tray_available();
  if (window_in_trays_place_) {
    logger().notice("No tray is running: Share This Computer opens in its place, with the reach switch and Quit, "
                    "again at each start, and once an invitation's windows have closed");
    // Once the start has opened what it was asked to: a start to redeem an invitation shows
    // only its own window until the guest is done with it (guest_window_closed()).
    QMetaObject::invokeMethod(
        share_.get(),
        [this] {
          if (redeem_ == nullptr) show_share_window_for_tray();
        },
        Qt::QueuedConnection);
  }
}

void AmbrelAppDelegate::request_quit() {
  if (quitting_) return;  // the announcement under way ends the program
  quitting_ = true;
  // The announcement runs on the pool, so the exit is posted back to the main thread. alive_ is
  // looked at there, where the destructor runs too; `exit` is a copy, so calling it needs no
  // member.
  auto done = [alive = std::weak_ptr<bool>(alive_), exit = services_.exit] {
    boost::asio::post(ui_runtime::main_thread_executor(), [alive, exit] {
      if (alive.lock() && exit) exit(0);
    });
  };
  runtime::spawn<void>(pool_, leave_then(services_.announce_leaving, std::move(done))).detach();
}

void AmbrelAppDelegate::open_redeem(const std::string& link) {
  auto invitation = invitation_from_link(link);
  if (!invitation) {
    logger().notice("A link handed to Kestrune Ambrel is not an invitation");
    show_alert("This Isn\u2019t an Invitation Link",
               QString::fromUtf8("An invitation link looks like ") +
                   QString::fromUtf8(ambrel_address::kSharingWebPage.data(),
                                     static_cast<qsizetype>(ambrel_address::kSharingWebPage.size())) +
                   "#xxxx-xxxx-xxxx-xxxx. Copy the whole link from the invitation and try again.",
               [] {});
    return;
  }
  // The same invitation again only brings its window forward, keeping what the guest has done in
  // it; a different one replaces the window.
  if (redeem_ != nullptr) {
    if (redeem_->store().state().invitation == *invitation) {
      redeem_->show();
      redeem_->raise();
      redeem_->activateWindow();
      return;
    }
    // With WA_DeleteOnClose the old window is destroyed later, from the event loop, when redeem_
    // already points at the new one. Its queued destroyed signal therefore finds redeem_ set, and
    // guest_window_closed() does nothing.
    redeem_->close();
  }
  redeem_ = new AmbrelRedeemWindow(std::move(*invitation), locale_,
                                   [this](const ambrel_invites::AmbrelGuestGrant& grant) { confirm_redeemed(grant); });
  // Queued: a widget tells of its end before its guarded pointers let go of it.
  QObject::connect(
      redeem_, &QObject::destroyed, share_.get(),
      [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) guest_window_closed();
      },
      Qt::QueuedConnection);
  redeem_->show();
  redeem_->raise();
  redeem_->activateWindow();
}

void AmbrelAppDelegate::show_menu_bar_item() {
  store_->send(AmbrelMenuFeature::MenuBarItemInserted{true});
  // Looked at afresh for each request, since a tray may have come or gone since launch().
  window_in_trays_place_ = !tray_available();
  if (window_in_trays_place_) show_share_window_for_tray();
}

void AmbrelAppDelegate::show_share_window_for_tray() {
  share_->stand_in_for_tray([this](bool on) { store_->send(AmbrelMenuFeature::ReachSwitchToggled{on}); },
                            [this] { request_quit(); });
  share_->show_and_raise();
}

void AmbrelAppDelegate::guest_window_closed() {
  // With a tray the guest is left with its icon and menu; while quitting there is nothing to show.
  if (quitting_ || redeem_ != nullptr || confirmation_ != nullptr || tray_available()) return;
  show_share_window_for_tray();
}

// Called from the redeem window's reducer before that window closes, so confirmation_ is set by
// the time the window's end is reported. guest_window_closed() then waits for the alert instead of
// opening the share window beside it.
void AmbrelAppDelegate::confirm_redeemed(const ambrel_invites::AmbrelGuestGrant& grant) {
  using ambrel_invites_feature::date_time_text;
  const auto services = ambrel_invites_feature::service_text(grant.services, locale_);
  const std::string until = grant.access_until ? "until " + date_time_text(*grant.access_until, locale_)
                                               : std::string("until its owner removes you");
  logger().notice("Kestrune Ambrel accepted an invitation to {}: {}, {}; the grant is kept in this computer\u2019s "
                  "directory",
                  grant.name, services.empty() ? std::string("no service") : services, until);
  const std::string offer = services.empty() ? "no service yet" : services;
  const auto kept = ambrel_directory_store::AmbrelDirectoryStoreClient::live_folder().string();
  show_alert(QString::fromStdString("\u201c" + grant.name + "\u201d Is Shared With You"),
             QString::fromStdString("You can use " + offer + " on " + grant.name + ", " + until +
                                    ". Kestrune Ambrel keeps the grant in " + kept +
                                    " but opens no session: you connect with Kestrune, the product\u2019s client, "
                                    "which is not part of Kestrune Ambrel. You\u2019ll sign in with an account on " +
                                    grant.name + ", so ask its owner for the name and password."),
             [this, alive = std::weak_ptr<bool>(alive_)] {
               if (!alive.lock()) return;
               // The box still exists while it reports finished, so its guarded pointer is cleared
               // by hand; otherwise guest_window_closed() would see a confirmation up and return.
               confirmation_.clear();
               guest_window_closed();
             });
  // show_alert() has just stored the new box in alert_ and returned without waiting for the
  // answer.
  confirmation_ = alert_;
}

bool AmbrelAppDelegate::tray_available() const {
  return services_.tray_available ? services_.tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
}

void AmbrelAppDelegate::show_alert(const QString& text, const QString& informative, std::function<void()> done) {
  // The box has no parent and frees itself on close. open() returns at once, so what should follow
  // the alert belongs in `done`.
  auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), QString(), QMessageBox::Ok);
  box->setObjectName("alert");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  design_system::set_plain_text(box, text, informative);
  QObject::connect(box, &QMessageBox::finished, box, [done = std::move(done)](int) { done(); });
  alert_ = box;
  box->open();
  box->raise();
  box->activateWindow();
}

}  // namespace ambrel_app
