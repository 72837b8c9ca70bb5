#pragma once
// The whole content of the share window for one host: the invite choices, the
// last invite failure, the guests with Remove and the unopened invites with
// Cancel Invite, the share bar at the bottom and the close button in the top
// trailing corner. It keeps no state of its own: it shows the people store and
// sends its actions (people_feature.hpp).
//
// It follows the directory as well as the store: a pending removal recorded
// after the state last changed still shows. The share bar says "Invite link
// copied." once the chooser copied the link, for kCopiedShown (runtime clock)
// or until the next invite or until the view is hidden. A new alert in state
// replaces the one on screen. Invites that would read alike (same services,
// expiring within the same minute) show their expiry to the second.
//
// A guest's last connection is told relative to `now`: as the view is shown,
// and again whenever its text would change while the view stays shown (waiting
// on the runtime clock, at most kTimesCheckedEvery at a time, since the wall
// clock the text counts on may jump). Only those lines change then; the form
// stays as it is.
//
// Keys: Return shares (while the share button is enabled), Escape closes (the
// same as the close button). Shown, it sends `task` and cancels what that
// started when hidden.
//
// Threads: main thread. The store must outlive the view.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ambrel_invites_feature/ambrel_people_feature.hpp"
#include "ambrel_invites_feature/invite_sharing_picker.hpp"
#include "ambrel_invites_feature/share_texts.hpp"
#include "ambrel_share_window/alert_box.hpp"
#include "ambrel_share_window/share_chooser.hpp"
#include "feature_store/store.hpp"
#include "runtime/task.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace ambrel_share_window {

using PeopleStore = feature_store::Store<ambrel_invites_feature::AmbrelPeopleFeature::State,
                                         ambrel_invites_feature::AmbrelPeopleFeature::Action>;

}  // namespace ambrel_share_window

// Compiled once, in people_view.cpp, for every unit that holds this store.
extern template class feature_store::Store<ambrel_invites_feature::AmbrelPeopleFeature::State,
                                           ambrel_invites_feature::AmbrelPeopleFeature::Action>;

namespace ambrel_share_window {

class AmbrelPeopleView : public QWidget {
 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 620;
  /// How long "Invite link copied." stays.
  static constexpr std::chrono::seconds kCopiedShown{4};
  /// The longest the shown last connections go unchecked.
  static constexpr std::chrono::minutes kTimesCheckedEvery{1};

  /// `now` gives the time the last connections are told relative to.
  AmbrelPeopleView(PeopleStore& store, ambrel_invites_feature::TextLocale locale,
                   std::function<ambrel_invites::Date()> now, QWidget* parent = nullptr);
  ~AmbrelPeopleView() override;

  /// The chooser open now, if any (for tests).
  ShareChooser* chooser() const { return chooser_; }
  /// How the choosers opened from now on hand a mail over (for tests).
  void set_mail_opener(MailOpener open_mail) { open_mail_ = std::move(open_mail); }
  /// The alert open now, if any (for tests).
  QMessageBox* alert() const { return people_alert_.box() != nullptr ? people_alert_.box() : invite_alert_.box(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  void rebuild_form();
  /// Tells each guest's last connection as of now.
  void tell_times();
  /// While shown, tells them again whenever one would read otherwise; stops when hidden.
  void keep_times();
  runtime::Awaitable<void> retell_times(std::weak_ptr<bool> alive);
  void update_controls();
  void present_alerts();
  void present_chooser();
  void send(ambrel_invites_feature::AmbrelPeopleFeature::Action action);
  void send_invite(ambrel_invites_feature::AmbrelInviteFeature::Action action);

  PeopleStore& store_;
  ambrel_invites_feature::TextLocale locale_;
  std::function<ambrel_invites::Date()> now_;
  feature_store::Observation observation_;
  feature_store::StoreTask appear_task_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> stop_directory_;

  QVBoxLayout* column_ = nullptr;
  QWidget* form_ = nullptr;
  QWidget* choices_ = nullptr;
  std::vector<std::pair<ambrel_invites::AmbrelService, QCheckBox*>> toggles_;
  QComboBox* access_ = nullptr;
  QHBoxLayout* bar_ = nullptr;
  QPushButton* share_ = nullptr;
  QLabel* copied_ = nullptr;
  std::optional<runtime::Task<void>> copied_shown_;  ///< hides the note in time
  /// The line of each guest who has connected, with the guest it tells of.
  struct TimedLine {
    QPointer<QLabel> label;
    ambrel_invites::AmbrelHostGuest guest;
  };
  std::vector<TimedLine> timed_;
  std::optional<runtime::Task<void>> times_retold_;  ///< while shown
  QWidget* spinner_ = nullptr;
  QToolButton* close_ = nullptr;
  std::string form_key_;

  AlertPresenter<ambrel_invites_feature::AmbrelPeopleFeature::Alert> people_alert_;
  AlertPresenter<ambrel_invites_feature::AmbrelInviteFeature::Alert> invite_alert_;
  ambrel_invites_feature::InviteSharingPicker picker_;
  QPointer<ShareChooser> chooser_;
  MailOpener open_mail_ = open_mail_through_desktop;
};

}  // namespace ambrel_share_window
