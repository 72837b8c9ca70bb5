#pragma once
// The window "Invite" of one invitation: the redeem view in a fixed 420 × 360
// window. Once the invite is redeemed and its grant kept it tells `redeemed`
// (which confirms it to the guest) and closes; it also closes (and deletes
// itself) when the view asks to be closed (Cancel, Escape).
//
// Threads: main thread.

#include <QWidget>

#include <functional>
#include <memory>

#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_invites_feature/share_texts.hpp"
#include "ambrel_share_window/redeem_view.hpp"

namespace ambrel_app {

class AmbrelRedeemWindow : public QWidget {
 public:
  using Redeemed = std::function<void(const ambrel_invites::AmbrelGuestGrant& grant)>;

  AmbrelRedeemWindow(ambrel_address::AmbrelInvitation invitation, ambrel_invites_feature::TextLocale locale,
                     Redeemed redeemed = {}, QWidget* parent = nullptr);
  ~AmbrelRedeemWindow() override;

  ambrel_share_window::RedeemStore& store() { return *store_; }
  ambrel_share_window::AmbrelRedeemView& view() { return *view_; }

 private:
  std::unique_ptr<ambrel_share_window::RedeemStore> store_;
  ambrel_share_window::AmbrelRedeemView* view_ = nullptr;
};

}  // namespace ambrel_app
