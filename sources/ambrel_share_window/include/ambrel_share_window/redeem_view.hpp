#pragma once
// The guest's window for an invitation: while it is being checked, "Checking
// the Invite" with a spinner; then the offer (the computer's name, its
// services, the access) and "Your Name"; or the failure's message alone.
// Cancel (Escape) asks the presenter to close; Accept (Return) is enabled only
// when the offer is known and a name is typed. The offer opens at the form's
// top with the name field focused. Shown, it sends `task`; hidden, it cancels
// what that started.
//
// Threads: main thread. The store must outlive the view.

#include <QWidget>

#include <string>

#include "ambrel_invites_feature/ambrel_redeem_feature.hpp"
#include "ambrel_invites_feature/share_texts.hpp"
#include "feature_store/store.hpp"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ambrel_share_window {

using RedeemStore = feature_store::Store<ambrel_invites_feature::AmbrelRedeemFeature::State,
                                         ambrel_invites_feature::AmbrelRedeemFeature::Action>;

}  // namespace ambrel_share_window

// Compiled once, in redeem_view.cpp, for every unit that holds this store.
extern template class feature_store::Store<ambrel_invites_feature::AmbrelRedeemFeature::State,
                                           ambrel_invites_feature::AmbrelRedeemFeature::Action>;

namespace ambrel_share_window {

class AmbrelRedeemView : public QWidget {
 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 360;

  AmbrelRedeemView(RedeemStore& store, ambrel_invites_feature::TextLocale locale, QWidget* parent = nullptr);
  ~AmbrelRedeemView() override;

  QLineEdit* name_field() const { return name_; }
  QPushButton* accept_button() const { return accept_; }
  QPushButton* cancel_button() const { return cancel_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void render();

  RedeemStore& store_;
  ambrel_invites_feature::TextLocale locale_;
  feature_store::Observation observation_;
  feature_store::StoreTask appear_task_;
  QVBoxLayout* column_ = nullptr;
  QWidget* form_ = nullptr;
  QLineEdit* name_ = nullptr;
  QPushButton* accept_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::string form_key_;
  bool focused_name_ = false;
};

}  // namespace ambrel_share_window
