#pragma once
// The window "Share This Computer". While this computer is hosted (the reach
// switch on, and "ambrelHelperHost" holding an address that parses) it shows
// the people view of that address, centred in a fixed 520 × 620 window; a new
// address gets a new people store. Otherwise it shows why there is nothing to
// share (status_view.hpp) and what to do: the switch is off; hosting is
// getting ready; or the last attempt failed (ReachNotes::hosting_failure()).
//
// The people view offers only the services that answer on this computer: the
// window asks (`answering`, local_services.hpp) for each new address, each
// time it is shown or brought to the front, and every kAskAgainEvery (runtime
// clock) while it is shown and nothing answers; one question at a time. It
// makes a new store when the answer changed, once no invite is being made or
// handed out and no alert is up; the line on what is missing stands under the
// invite choices. Until the first answer for an address it shows that hosting
// is getting ready.
//
// While shown it loads the people again at each change the hosting service
// reports (a guest redeemed an invite, say). A list that could not be loaded
// because this computer could not be reached (its discovery record does not
// name its relay yet, say) is loaded again when the window is brought to the
// front and every kAskAgainEvery while it is shown, one load at a time, until
// it loads or fails otherwise. It follows the line on why
// other computers cannot reach this one (a deployment that names no servers,
// else what the hosting service found: ReachNotes). Hidden until
// show_and_raise(); its geometry is never saved. Closing it from a view (the
// close button, Escape) hides it.
//
// Where no tray shows the icon the window stands in for the tray's menu
// (stand_in_for_tray()): a strip at its top carries the reach switch and
// "Quit Kestrune Ambrel" (also Ctrl+Q), and the window grows by the strip's
// height.
//
// Threads: main thread. The menu values must outlive the window; `answering`
// runs on `pool`.

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_hosting/people_changes.hpp"
#include "ambrel_invites_feature/share_texts.hpp"
#include "ambrel_menu_feature/menu_values.hpp"
#include "ambrel_share_window/people_view.hpp"
#include "ambrel_share_window/status_view.hpp"
#include "feature_store/store.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"

class QCheckBox;
class QPushButton;

namespace ambrel_app {

/// The services of this computer that answer now (ambrel_hosting::answering_services()).
using AnsweringServices = std::function<runtime::Awaitable<std::set<ambrel_invites::AmbrelService>>()>;

class AmbrelShareWindow : public QWidget {
 public:
  static constexpr int kWidth = 520;
  static constexpr int kHeight = 620;
  /// The strip of the tray's menu, when the window stands in for it.
  static constexpr int kMenuHeight = 48;
  /// How often the shown window asks again while no service answers, or its list could not be reached.
  static constexpr std::chrono::seconds kAskAgainEvery{5};

  /// `host_name` and `model` describe this computer; `now` is the time the
  /// people view tells last connections relative to; `people_changes` must
  /// outlive the window; `answering` unset: the live probe.
  AmbrelShareWindow(std::shared_ptr<ambrel_menu_feature::MenuValues> values, std::string host_name,
                    std::optional<std::string> model, ambrel_invites_feature::TextLocale locale,
                    std::function<ambrel_invites::Date()> now, runtime::Executor pool, AnsweringServices answering = {},
                    QWidget* parent = nullptr,
                    ambrel_hosting::PeopleChanges& people_changes = ambrel_hosting::PeopleChanges::shared());
  ~AmbrelShareWindow() override;

  /// Shows the window and brings it to the front; asks again which services answer.
  void show_and_raise();
  /// Whether a question about the services that answer is under way.
  bool asking() const { return asking_for_.has_value(); }

  /// Carries the tray menu's reach switch (`reach_switch(on)` when it is turned) and Quit from now on.
  void stand_in_for_tray(std::function<void(bool on)> reach_switch, std::function<void()> quit);

  /// The address shown now and its people store (none while no people show).
  const std::optional<ambrel_address::AmbrelAddress>& address() const { return address_; }
  ambrel_share_window::PeopleStore* people_store() const { return store_.get(); }
  ambrel_share_window::AmbrelPeopleView* people_view() const { return view_; }
  /// What shows while no people do (none while they do).
  ambrel_share_window::AmbrelStatusView* status_view() const { return status_; }
  /// The strip that stands in for the tray's menu (hidden unless it does).
  QCheckBox* reach_switch() const { return switch_; }
  QPushButton* quit_button() const { return quit_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void follow_host();
  void show_state();
  void show_status(const QString& title, const QString& text, bool busy);
  void show_people();
  void ask_services();
  /// Whether the list shown failed to load because this computer could not be reached.
  bool list_unreachable() const;
  /// Loads such a list again, unless a load it started still runs.
  void load_again();
  /// Asks every kAskAgainEvery while shown with nothing to offer or an unreachable list; stops otherwise.
  void keep_asking();
  void hide_content();
  /// The line on why other computers cannot reach this one, if any.
  static std::optional<std::string> unreachable();

  std::shared_ptr<ambrel_menu_feature::MenuValues> values_;
  std::string host_name_;
  std::optional<std::string> model_;
  ambrel_invites_feature::TextLocale locale_;
  std::function<ambrel_invites::Date()> now_;
  runtime::Executor pool_;
  AnsweringServices answering_;
  QWidget* menu_ = nullptr;
  QCheckBox* switch_ = nullptr;
  QPushButton* quit_ = nullptr;
  std::function<void(bool)> on_switch_;
  std::optional<ambrel_address::AmbrelAddress> address_;
  /// What answered when last asked for address_; none until the first answer.
  std::optional<std::set<ambrel_invites::AmbrelService>> services_;
  /// The address a question is under way for, if any.
  std::optional<ambrel_address::AmbrelAddress> asking_for_;
  /// The questions every kAskAgainEvery, while they run.
  std::optional<runtime::Task<void>> asking_again_;
  std::unique_ptr<ambrel_share_window::PeopleStore> store_;
  /// Follows store_ until it can be replaced by one for a new answer (ends before the store does).
  std::optional<feature_store::Observation> until_settled_;
  /// Follows store_ for a list that fails to load.
  std::optional<feature_store::Observation> watching_;
  /// The last load load_again() started.
  feature_store::StoreTask loading_again_;
  QPointer<ambrel_share_window::AmbrelPeopleView> view_;
  QPointer<ambrel_share_window::AmbrelStatusView> status_;
  std::function<void()> stop_values_;
  std::function<void()> stop_people_;
  std::function<void()> stop_reach_;
  std::function<void()> stop_failure_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ambrel_app
