/*
 * Shows who may connect to this computer, or a status text while that list cannot be shown.
 * Changes in the menu values and the hosting state arrive from other threads and make
 * follow_host() work out afresh, on the main thread, what to show. An address has to be known
 * before ask_services() asks anything, and its answer before show_people() builds the people store
 * and view. While the window is visible and either no service answered or the list is unreachable,
 * keep_asking() repeats the questions on a timer. alive_ guards callbacks that may come late.
 */
#include "ambrel_app/share_window.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

#include <boost/asio/post.hpp>

#include "ambrel_directory_store/records.hpp"
#include "ambrel_hosting/deployment_notes.hpp"
#include "ambrel_hosting/local_services.hpp"
#include "ambrel_hosting/reach_notes.hpp"
#include "ambrel_menu_feature/ambrel_menu_feature.hpp"
#include "design_system/escaping.hpp"
#include "runtime/time.hpp"
#include "ui_runtime/main_thread_executor.hpp"

namespace ambrel_app {

using ambrel_invites::AmbrelService;
using ambrel_invites_feature::AmbrelPeopleFeature;

namespace {

using Services = std::set<AmbrelService>;

// Asks which services answer, then hands the answer to `done` on the main thread. A probe that
// fails (it should not) offers every service, as a window that cannot tell would.
runtime::Awaitable<void> ask(AnsweringServices answering, std::function<void(Services)> done) {
  Services answer(std::begin(ambrel_directory_store::kAllServices), std::end(ambrel_directory_store::kAllServices));
  try {
    auto asked = answering();
    // A throw leaves `answer` at the full set, so `done` is still posted and asking_for_ can be
    // cleared.
    answer = co_await std::move(asked);
  } catch (...) {
  }
  boost::asio::post(ui_runtime::main_thread_executor(),
                    [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

// Waits a full period before the first call. The loop has no exit of its own: keep_asking() stops
// it by dropping the task.
runtime::Awaitable<void> every(runtime::Duration period, std::function<void()> ask) {
  for (;;) {
    co_await runtime::sleep(period);
    ask();
  }
}

// An invite being made or handed out, or an alert up: what a new store would lose.
bool under_way(const AmbrelPeopleFeature::State& state) {
  using Invite = ambrel_invites_feature::AmbrelInviteFeature;
  return std::holds_alternative<Invite::Creating>(state.invite.phase) ||
         std::holds_alternative<Invite::Created>(state.invite.phase) || state.invite.alert.has_value() ||
         state.destination.has_value();
}

}  // namespace

// Registers its observers before the first follow_host(), so a change between the two is not
// missed, and the state already present shows without waiting for one.
AmbrelShareWindow::AmbrelShareWindow(std::shared_ptr<ambrel_menu_feature::MenuValues> values, std::string host_name,
                                     std::optional<std::string> model, ambrel_invites_feature::TextLocale locale,
                                     std::function<ambrel_invites::Date()> now, runtime::Executor pool,
                                     AnsweringServices answering, QWidget* parent,
                                     ambrel_hosting::PeopleChanges& people_changes)
    : QWidget(parent),
      values_(std::move(values)),
      host_name_(std::move(host_name)),
      model_(std::move(model)),
      locale_(std::move(locale)),
      now_(std::move(now)),
      pool_(std::move(pool)),
      answering_(answering ? std::move(answering) : AnsweringServices(ambrel_hosting::answering_services)) {
  setObjectName("share");
  setWindowTitle("Share This Computer");
  setFixedSize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  status_ = new ambrel_share_window::AmbrelStatusView(model_, [this] { hide(); }, this);
  layout->addWidget(status_);
  layout->setAlignment(status_, Qt::AlignCenter);
  // The hosting service publishes from its own threads: look again on the main thread.
  const auto again = [this, alive = std::weak_ptr<bool>(alive_)] {
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
          if (alive.lock()) follow_host();
        },
        Qt::QueuedConnection);
  };
  stop_values_ = values_->observe(again);
  stop_failure_ = ambrel_hosting::ReachNotes::hosting_failure().observe(again);
  // Reported from the hosting service's threads as well.
  stop_people_ = people_changes.observe([this, alive = std::weak_ptr<bool>(alive_)] {
    boost::asio::post(ui_runtime::main_thread_executor(), [this, alive] {
      if (alive.lock() && store_ != nullptr && isVisible()) store_->send(AmbrelPeopleFeature::PeopleChanged{});
    });
  });
  // What the hosting service learns of the host's reach, from its threads too.
  stop_reach_ = ambrel_hosting::ReachNotes::shared().observe([this, alive = std::weak_ptr<bool>(alive_)] {
    boost::asio::post(ui_runtime::main_thread_executor(), [this, alive] {
      // unreachable() is read again on the main thread rather than carried along, so the newest
      // note wins if several changes queue up.
      if (alive.lock() && store_ != nullptr) store_->send(AmbrelPeopleFeature::UnreachableChanged{unreachable()});
    });
  });
  follow_host();
}

std::optional<std::string> AmbrelShareWindow::unreachable() {
  // A deployment that names no servers says the most; else what the running host found.
  if (auto missing = ambrel_hosting::deployment_notes().unreachable) return missing;
  return ambrel_hosting::ReachNotes::shared().get();
}

AmbrelShareWindow::~AmbrelShareWindow() {
  // Callbacks already queued are disarmed before the observers are stopped, since stopping those
  // does not take back what they have posted.
  alive_.reset();
  asking_again_.reset();
  for (auto* stop : {&stop_values_, &stop_people_, &stop_reach_, &stop_failure_}) {
    if (*stop) (*stop)();
  }
  delete view_.data();  // before the store it shows
}

void AmbrelShareWindow::show_and_raise() {
  show();
  raise();
  activateWindow();
  ask_services();  // also when it was shown and in front already
  load_again();
}

void AmbrelShareWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  ask_services();
  keep_asking();
}

void AmbrelShareWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  keep_asking();
}

void AmbrelShareWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    ask_services();
    load_again();
  }
}

// May be called again: the strip is built once, while the two callbacks are replaced. The switch
// looks up on_switch_ at each toggle, so it needs no new connection.
void AmbrelShareWindow::stand_in_for_tray(std::function<void(bool on)> reach_switch, std::function<void()> quit) {
  on_switch_ = std::move(reach_switch);
  if (menu_ == nullptr) {
    menu_ = new QWidget(this);
    menu_->setObjectName("tray-menu");
    menu_->setFixedHeight(kMenuHeight);
    auto* row = new QHBoxLayout(menu_);
    row->setContentsMargins(20, 8, 20, 8);
    switch_ = new QCheckBox(design_system::menu_text(QString::fromUtf8(ambrel_menu_feature::kReachToggleTitle)));
    switch_->setObjectName("reach-switch");
    switch_->setAccessibleName(QString::fromUtf8(ambrel_menu_feature::kReachToggleTitle));
    row->addWidget(switch_);
    row->addStretch(1);
    quit_ = new QPushButton(design_system::menu_text(QString::fromUtf8(ambrel_menu_feature::kQuitTitle)));
    quit_->setObjectName("quit");
    quit_->setAccessibleName(QString::fromUtf8(ambrel_menu_feature::kQuitTitle));
    row->addWidget(quit_);
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, menu_);
    connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
      if (on_switch_) on_switch_(on);
    });
    // The keys of Quit, as a menu's Quit would have them.
    auto* keys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(keys, &QShortcut::activated, quit_, &QPushButton::click);
  }
  // Drops the connection of an earlier call, or one click would call both quit callbacks. The
  // shortcut clicks the button and so follows along.
  disconnect(quit_, &QPushButton::clicked, nullptr, nullptr);
  connect(quit_, &QPushButton::clicked, this, [quit = std::move(quit)] {
    if (quit) quit();
  });
  menu_->show();
  setFixedSize(kWidth, kHeight + kMenuHeight);
  follow_host();
}

void AmbrelShareWindow::follow_host() {
  show_state();
  keep_asking();
}

// Works from the values as they are now, not from what changed, so a repeated call settles on the
// same result. The cases go from the outermost need inwards: sharing on, an address, the services'
// answer, then the list.
void AmbrelShareWindow::show_state() {
  const auto now = values_->snapshot();
  if (switch_ != nullptr) {
    // Setting the switch from the values must not come back as a user's toggle, which would send
    // ReachSwitchToggled to the menu store.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(!now.paused);
  }
  std::optional<ambrel_address::AmbrelAddress> address;
  if (now.host && !now.paused) address = ambrel_address::AmbrelAddress::fromHost(now.host->host);
  // Pausing or a new host drops the list, even with an invite under way, and the services found
  // for the old address.
  if (address != address_) {
    hide_content();
    address_ = address;
    services_.reset();
    if (address_) ask_services();
  }
  if (now.paused) {
    // Where the switch is once the window shows: it may not show yet. The strip stands in for
    // the tray from its making on.
    const QString where = menu_ != nullptr ? "above" : "in the Kestrune Ambrel menu";
    show_status("Sharing Is Off",
                QString::fromUtf8("\u201cReach This Computer from Anywhere\u201d is off, so no one can connect to this "
                                  "computer and no invite can be made. Turn it on ") +
                    where + " to share this computer.",
                false);
    return;
  }
  if (!address_) {
    if (auto failure = ambrel_hosting::ReachNotes::hosting_failure().get()) {
      show_status(QString::fromUtf8("Can\u2019t Share This Computer"), QString::fromStdString(*failure), false);
    } else {
      show_status("Getting Ready",
                  "Kestrune Ambrel is starting to host this computer. The people who may connect show here once it "
                  "does.",
                  true);
    }
    return;
  }
  if (!services_) {
    show_status("Getting Ready", "Kestrune Ambrel is looking for the services this computer can share.", true);
    return;
  }
  show_people();
}

void AmbrelShareWindow::show_status(const QString& title, const QString& text, bool busy) {
  hide_content();
  status_->show_status(title, text, busy);
  status_->show();
}

// Takes things down in order of dependence: the observers and the pending load first, then the
// view, then the store that all of them refer to. Calling it with no list up only hides the
// status.
void AmbrelShareWindow::hide_content() {
  until_settled_.reset();
  watching_.reset();
  loading_again_ = {};
  delete view_.data();
  store_.reset();
  status_->hide();
}

void AmbrelShareWindow::show_people() {
  if (store_ != nullptr) {
    // The same offer keeps store and view, so a repeated answer does not disturb a list in use.
    if (store_->state().offeredServices == *services_) return;
    if (under_way(store_->state())) {
      // The new answer waits until then; the store is not replaced from inside its own observer.
      if (!until_settled_) {
        // Say the store offers one service, an invite is Created and an answer brings two. The
        // store stays, and when the invite is done follow_host() runs from the queue, compares
        // again and builds a new store with both. Further answers meanwhile change services_ but
        // add no second observer.
        until_settled_.emplace(store_->observe([this, alive = std::weak_ptr<bool>(alive_)](const auto& state) {
          if (under_way(state)) return;
          QMetaObject::invokeMethod(
              this,
              [this, alive] {
                if (!alive.lock()) return;
                until_settled_.reset();
                follow_host();
              },
              Qt::QueuedConnection);
        }));
      }
      return;
    }
  }
  hide_content();
  AmbrelPeopleFeature::State state(*address_, host_name_, *services_, model_, true);
  state.unreachable = unreachable();
  state.missingServices = ambrel_hosting::missing_services_note(*services_);
  // The window presents the people list: the list asking to be closed hides it.
  auto dismiss = [window = QPointer<QWidget>(this)]() -> runtime::Awaitable<void> {
    QMetaObject::invokeMethod(
        window.data(),
        [window] {
          if (window) window->hide();
        },
        Qt::QueuedConnection);
    co_return;
  };
  auto ui = ui_runtime::main_thread_executor();
  store_ = std::make_unique<ambrel_share_window::PeopleStore>(std::move(state), AmbrelPeopleFeature::reducer(dismiss),
                                                              ui);
  view_ = new ambrel_share_window::AmbrelPeopleView(*store_, locale_, now_, this);
  layout()->addWidget(view_);
  layout()->setAlignment(view_, Qt::AlignCenter);
  // A list that fails to load may start or stop the questions on the clock.
  watching_.emplace(store_->observe([this, alive = std::weak_ptr<bool>(alive_)](const auto&) {
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
          if (alive.lock()) keep_asking();
        },
        Qt::QueuedConnection);
  }));
}

bool AmbrelShareWindow::list_unreachable() const {
  if (store_ == nullptr) return false;
  const auto* failed = std::get_if<AmbrelPeopleFeature::LoadFailed>(&store_->state().people);
  // Other load errors do not count, so they start neither load_again() nor the timer.
  return failed != nullptr && failed->error.kind() == ambrel_invites::AmbrelInviteError::Case::Unreachable;
}

void AmbrelShareWindow::load_again() {
  // The last test keeps the timer and a focus change from starting two loads at once.
  if (!isVisible() || !list_unreachable() || loading_again_.is_running()) return;
  loading_again_ = store_->send(AmbrelPeopleFeature::PeopleChanged{});
}

void AmbrelShareWindow::ask_services() {
  // One question at a time: the answer under way will do.
  if (!address_ || asking_for_ == address_) return;
  const auto asked_for = *address_;
  // Suppose one address is being asked about when a second replaces it: the second is asked at
  // once and asking_for_ moves to it. The late answer for the first then leaves asking_for_ alone
  // and is dropped, as address_ no longer matches.
  asking_for_ = asked_for;
  auto done = [this, alive = std::weak_ptr<bool>(alive_), asked_for](Services answer) {
    if (!alive.lock()) return;
    if (asking_for_ == asked_for) asking_for_.reset();
    // The address changed while it was under way: a question for the new one started then.
    if (address_ != asked_for) return;
    services_ = std::move(answer);
    follow_host();
  };
  // The probe runs on the pool so that it does not hold up the window; ask() posts the answer back
  // to the main thread.
  runtime::spawn<void>(pool_, ask(answering_, std::move(done))).detach();
}

// Starts or stops the timer to match the present state, so it is called after what may change
// that: showing, hiding, a new host state or a change in the store.
void AmbrelShareWindow::keep_asking() {
  // An empty answer counts, a missing one does not: without services_ a question is already under
  // way.
  const bool nothing_to_offer = address_ && services_ && services_->empty();
  if (!isVisible() || !(nothing_to_offer || list_unreachable())) {
    asking_again_.reset();
    return;
  }
  // A running timer is left alone; starting it over on each store change would keep pushing the
  // next question back.
  if (asking_again_) return;
  asking_again_.emplace(runtime::spawn<void>(ui_runtime::main_thread_executor(),
                                             every(kAskAgainEvery, [this, alive = std::weak_ptr<bool>(alive_)] {
                                               if (!alive.lock()) return;
                                               if (services_ && services_->empty()) ask_services();
                                               load_again();
                                             })));
}

}  // namespace ambrel_app
