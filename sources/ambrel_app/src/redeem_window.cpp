/*
 * Shows one invitation for redeeming and closes itself when the feature is done or asks to be
 * dismissed. The constructor wraps the feature's reducer to catch the Redeemed action, builds the
 * store on it and puts the view over that store. Both ways of ending go through close_later, and
 * closing deletes the window.
 */
#include "ambrel_app/redeem_window.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QVBoxLayout>

#include <utility>
#include <variant>

#include "ui_runtime/main_thread_executor.hpp"

namespace ambrel_app {

using Redeem = ambrel_invites_feature::AmbrelRedeemFeature;

AmbrelRedeemWindow::AmbrelRedeemWindow(ambrel_address::AmbrelInvitation invitation,
                                       ambrel_invites_feature::TextLocale locale, Redeemed redeemed, QWidget* parent)
    : QWidget(parent) {
  setObjectName("invite");
  setWindowTitle("Invite");
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(ambrel_share_window::AmbrelRedeemView::kWidth, ambrel_share_window::AmbrelRedeemView::kHeight);
  const QPointer<QWidget> window(this);
  auto close_later = [window] {
    // Queued because the request comes from inside the store's own reducer or effect; closing
    // deletes the window, and the store with it.
    QMetaObject::invokeMethod(
        window.data(),
        [window] {
          if (window) window->close();
        },
        Qt::QueuedConnection);
  };
  auto dismiss = [close_later]() -> runtime::Awaitable<void> {
    close_later();
    co_return;
  };
  // The window presents the feature: done once the grant is kept.
  auto reducer = [inner = Redeem::reducer(dismiss), close_later, redeemed = std::move(redeemed)](
                     Redeem::State& state, const Redeem::Action& action) {
    if (const auto* done = std::get_if<Redeem::Redeemed>(&action)) {
      // The callback runs before the close is queued, so whatever it shows is up before this
      // window goes.
      if (redeemed) redeemed(done->grant);
      close_later();
    }
    return inner(state, action);
  };
  auto ui = ui_runtime::main_thread_executor();
  store_ = std::make_unique<ambrel_share_window::RedeemStore>(Redeem::State(std::move(invitation)), reducer, ui);
  view_ = new ambrel_share_window::AmbrelRedeemView(*store_, std::move(locale), this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
}

AmbrelRedeemWindow::~AmbrelRedeemWindow() {
  delete view_;  // before the store it shows
}

}  // namespace ambrel_app
