/*
 * Draws the people store's state as a scrolling form above a share bar, and turns clicks into
 * store actions. A state change, or a directory change posted to the main thread, runs render():
 * it replaces the form when its key differs, restarts the clock behind the last-connection lines,
 * sets the controls, then passes alerts and the invitation to their presenters. Building the form
 * fills the toggles and timed lines that the later steps read, so it comes first. The note's timer
 * and the clock are tasks held as members, and resetting one stops it.
 */
#include "ambrel_share_window/people_view.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include <boost/asio/post.hpp>

#include "ambrel_invites_feature/invite_error_message.hpp"
#include "ambrel_share_window/alert_box.hpp"
#include "ambrel_share_window/close_button.hpp"
#include "ambrel_share_window/share_chooser.hpp"
#include "design_system/accessibility.hpp"
#include "design_system/activity_indicator.hpp"
#include "design_system/escaping.hpp"
#include "design_system/form.hpp"
#include "design_system/mac_symbol.hpp"
#include "design_system/palette.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"
#include "encoding/text.hpp"
#include "runtime/time.hpp"
#include "ui_runtime/main_thread_executor.hpp"

namespace ambrel_share_window {

using namespace ambrel_invites_feature;
using People = AmbrelPeopleFeature;
using Invite = AmbrelInviteFeature;
using ambrel_invites::AmbrelService;

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The desktop's users panel and how to open it; none when neither is installed.
std::optional<std::pair<QString, QStringList>> user_settings_command() {
  // GNOME's panel wins when both are installed. findExecutable() gives an empty string for a
  // program that is not on the PATH, and otherwise the full path, which is what gets started.
  if (auto gnome = QStandardPaths::findExecutable("gnome-control-center"); !gnome.isEmpty()) {
    return std::pair{gnome, QStringList{"user-accounts"}};
  }
  if (auto kde = QStandardPaths::findExecutable("systemsettings"); !kde.isEmpty()) {
    return std::pair{kde, QStringList{"kcm_users"}};
  }
  return std::nullopt;
}

QLabel* second_line(const QString& text) {
  return design_system::plain_text_label(text, design_system::TextStyle::Footnote, true);
}

// A row: two lines on the left (the second made by second_line), a control or a note on the right.
QWidget* two_line_row(const QString& first, QLabel* second, QWidget* trailing) {
  // The layouts make `second` and `trailing` children of the row, so they go when the form goes;
  // the caller may keep a pointer to them only that long. The lines take all spare width (stretch
  // 1), the trailing widget keeps its own.
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  lines->addWidget(design_system::plain_text_label(first, design_system::TextStyle::Body, false));
  lines->addWidget(second);
  h->addLayout(lines, 1);
  h->addWidget(trailing, 0, Qt::AlignVCenter);
  return row;
}

const char* access_label(ambrel_invites::AmbrelGuestAccess access) {
  // No default case, so the compiler can point out an access added to the enum without a label
  // here; until then such a value would read "Until Removed".
  switch (access) {
    case ambrel_invites::AmbrelGuestAccess::OneDay:
      return "For 1 Day";
    case ambrel_invites::AmbrelGuestAccess::OneWeek:
      return "For 1 Week";
    case ambrel_invites::AmbrelGuestAccess::UntilRemoved:
      break;
  }
  return "Until Removed";
}

std::string hex(const ambrel_invites::Bytes& bytes) {
  return encoding::hex_encode(bytes);
}

// A rebuilt form (the list changed while the window is open) keeps the place
// the owner scrolled to, once its new content is tall enough to have it.
// Until then, or until the owner scrolls it.
void keep_scrolled(QScrollArea* form, int scrolled) {
  // At the top there is nothing to restore, and no connections are made.
  if (scrolled <= 0) return;
  auto* bar = form->verticalScrollBar();
  // The handles live on the heap because `done` has to disconnect connections that are made only
  // after it is built; both lambdas share them through its copies.
  auto ranged = std::make_shared<QMetaObject::Connection>();
  auto moved = std::make_shared<QMetaObject::Connection>();
  auto done = [ranged, moved] {
    QObject::disconnect(*ranged);
    QObject::disconnect(*moved);
  };
  *ranged = QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar, scrolled, done](int, int maximum) {
    // The range grows as the new content is laid out. With 300 to restore and maxima of 120 and
    // then 500, the bar goes to 120, then to 300, and only then are both connections dropped.
    bar->setValue(std::min(scrolled, maximum));
    // setValue() does not emit actionTriggered, so restoring the place is not mistaken for the
    // owner scrolling.
    if (maximum >= scrolled) done();
  });
  *moved = QObject::connect(bar, &QScrollBar::actionTriggered, bar, [done](int) { done(); });
}

runtime::Awaitable<void> hide_after(QPointer<QWidget> widget, runtime::Duration shown) {
  // The widget may be deleted during the sleep, hence the QPointer and the check after it.
  co_await runtime::sleep(shown);
  if (widget) widget->hide();
}

// The expiry of each invite as its row tells it: to the minute, or to the second for invites that
// would otherwise read alike.
std::vector<std::string> invite_expiries(const std::vector<ambrel_invites::AmbrelPendingInvite>& invites,
                                         const TextLocale& locale) {
  // First pass: what each row would read to the minute, services included, since two invites for
  // different services can be told apart even with equal expiries.
  std::vector<std::string> plain;
  for (const auto& i : invites) plain.push_back(service_text(i.services, locale) + "|" + invite_expiry(i, locale));
  std::vector<std::string> shown;
  for (std::size_t k = 0; k < invites.size(); ++k) {
    // A row always matches itself, so only a count above 1 means another reads the same. With
    // "SSH|5:10", "SSH|5:10" and "Screen Sharing|5:10", the first two get seconds and the third
    // stays at the minute. The result has one entry per invite in the same order, which
    // rebuild_form() relies on when it indexes both by `k`.
    const bool alike = std::count(plain.begin(), plain.end(), plain[k]) > 1;
    shown.push_back(alike ? invite_expiry_to_the_second(invites[k], locale) : invite_expiry(invites[k], locale));
  }
  return shown;
}

// A guest's row as data: the last connection by its date, since its text changes with time
// alone (tell_times).
std::string guest_key(const ambrel_invites::AmbrelHostGuest& guest, const TextLocale& locale) {
  // The details are taken without the last connection, because "5 minutes ago" turning into "6
  // minutes ago" must not rebuild the form. The raw date is added instead, so a new connection
  // still does.
  auto untimed = guest;
  untimed.lastConnected.reset();
  std::string key = hex(guest.id) + ":" + guest.name + ":" + guest_details(untimed, {}, locale) + ":";
  if (guest.lastConnected) key += std::to_string(guest.lastConnected->time_since_epoch().count());
  return key;
}

}  // namespace

AmbrelPeopleView::AmbrelPeopleView(PeopleStore& store, TextLocale locale,
                                   std::function<ambrel_invites::Date()> now, QWidget* parent)
    : QWidget(parent), store_(store), locale_(std::move(locale)), now_(std::move(now)) {
  setObjectName("people");
  setFixedSize(kWidth, kHeight);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  auto* bar = new QWidget(this);
  bar_ = new QHBoxLayout(bar);
  bar_->setContentsMargins(20, 20, 20, 20);
  // The sign that Copy Link did something: the chooser closes at once.
  copied_ = design_system::plain_text_label("Invite link copied.", design_system::TextStyle::Footnote, true, bar);
  copied_->setObjectName("link-copied");
  copied_->setWordWrap(false);
  copied_->hide();
  bar_->addWidget(copied_);
  bar_->addStretch(1);
  share_ = new QPushButton(design_system::menu_text(u"Share Invite\u2026"), bar);
  share_->setObjectName("share-invite");
  share_->setAccessibleName(QString::fromUtf8("Share Invite\u2026"));
  bar_->addWidget(share_);
  auto* spinner = new design_system::ActivityIndicator(design_system::ActivityIndicator::Size::Regular, bar);
  spinner->setObjectName("creating");
  spinner->setAccessibleName("Creating the Invite");
  spinner_ = spinner;
  bar_->addWidget(spinner_);
  // The bar goes in first; rebuild_form() later inserts the form at index 0 with stretch 1, which
  // keeps the bar at the bottom at its own height.
  column_->addWidget(bar, 0);
  connect(share_, &QPushButton::clicked, this, [this] { send_invite(Invite::ShareButtonTapped{}); });

  close_ = make_close_button(this);
  // Closing is left to the store: the button, and Escape through it, only report the tap.
  connect(close_, &QToolButton::clicked, this, [this] { send(People::DoneButtonTapped{}); });

  // Qt tells the main Return key from the keypad's Enter, so each needs its own shortcut.
  auto* ret = new QShortcut(QKeySequence(Qt::Key_Return), this, nullptr, nullptr, Qt::WindowShortcut);
  auto* enter = new QShortcut(QKeySequence(Qt::Key_Enter), this, nullptr, nullptr, Qt::WindowShortcut);
  for (auto* shortcut : {ret, enter}) {
    connect(shortcut, &QShortcut::activated, this, [this] {
      // While an invite is being created the button is hidden, and update_controls() disables it
      // when the state cannot create one; a key press must respect both, as a click would.
      if (share_->isVisible() && share_->isEnabled()) share_->click();
    });
  }

  observation_ = store_.observe([this](const People::State&) { render(); });
  // The state holds the directory, not what it says: a pending removal that
  // the directory gains afterwards changes no state, so the view follows the
  // directory itself. Its writers deliver on their own threads.
  if (const auto& directory = store_.state().directory) {
    // The observer can run on a writer's thread, so it touches nothing of the view and only posts.
    // The flag is checked on the main thread, where the view is also destroyed, so `this` cannot
    // go away between the check and render().
    stop_directory_ = directory->observe([alive = std::weak_ptr<bool>(alive_), this](const auto&) {
      boost::asio::post(ui_runtime::main_thread_executor(), [alive, this] {
        if (alive.lock()) render();
      });
    });
    (void)directory->get();  // starts following the directory store
  }
  render();
}

AmbrelPeopleView::~AmbrelPeopleView() {
  // Dropped first: renders already posted and a resumed retell_times() find the flag gone and
  // leave the view alone.
  alive_.reset();
  if (stop_directory_) stop_directory_();
  appear_task_.cancel();
  // Closed here in the body, while `picker_` still exists, because the chooser's end callback
  // calls it.
  if (chooser_) chooser_->close();
}

void AmbrelPeopleView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The clock stands still while the view is hidden, so the lines may be out of date by now; they
  // are told afresh before the wait for the next change begins.
  tell_times();
  keep_times();
  appear_task_ = store_.send(People::Task{});
}

void AmbrelPeopleView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The note goes together with its timer. Hidden without the timer's reset, a timer left over
  // could later take away a newer note.
  copied_->hide();
  copied_shown_.reset();
  times_retold_.reset();
  appear_task_.cancel();
}

void AmbrelPeopleView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_close_button(close_);
}

void AmbrelPeopleView::send(People::Action action) {
  store_.send(std::move(action));
}

void AmbrelPeopleView::send_invite(Invite::Action action) {
  // The invite feature is nested in the people feature, so its actions reach the store wrapped in
  // one of the parent's.
  store_.send(People::InviteAction{std::move(action)});
}

void AmbrelPeopleView::render() {
  // Has to come first: it may replace the form, and with it the toggles, the access box and the
  // timed lines that the next two calls use.
  rebuild_form();
  keep_times();
  update_controls();
  present_alerts();
  present_chooser();
}

void AmbrelPeopleView::rebuild_form() {
  const auto& state = store_.state();
  const auto now = now_();
  // Everything the form shows, so it is rebuilt only when that changes.
  std::string key = std::to_string(state.people.index()) + "|" + std::to_string(state.invite.phase.index()) +
                    "|" + std::to_string(state.offeredServices.size()) + "|";
  // The error's text, not only its kind, goes into the key, so a second failure with another
  // message is shown in place of the first.
  if (const auto* failed = std::get_if<Invite::Failed>(&state.invite.phase)) key += message(failed->error);
  // Appended piece by piece: a literal before a temporary string trips g++ 12's -Wrestrict at -O3.
  key += '|';
  key += state.invite.authenticationProblem.value_or("");
  key += '|';
  key += state.unreachable.value_or("");
  key += '|';
  key += state.missingServices.value_or("");
  key += '|';
  if (const auto* failed = std::get_if<People::LoadFailed>(&state.people)) key += message(failed->error);
  if (const auto* loaded = std::get_if<People::Loaded>(&state.people)) {
    for (const auto& g : loaded->people.guests) {
      // The "p" comes from the pending removals, not from the guest list, so a directory change
      // alone alters the key and gets past the comparison below. A guest's part reads
      // id:name:details:date:p; with the "p" left out when no removal is pending.
      key += guest_key(g, locale_) + ":" + (state.removal_pending(g.id) ? "p" : "") + ";";
    }
    key += "|";
    const auto expiries = invite_expiries(loaded->people.invites, locale_);
    // The expiry is keyed by its shown text, so an invite that turns from minutes to seconds
    // because a similar one arrived counts as changed.
    for (std::size_t k = 0; k < expiries.size(); ++k) key += hex(loaded->people.invites[k].id) + ":" + expiries[k] + ";";
  }
  // Nothing is cleared before this point: when the form stays, the pointers into it must stay as
  // well. The null check forces the first build whatever the key is.
  if (key == form_key_ && form_ != nullptr) return;
  form_key_ = key;

  const QString focused = focusWidget() != nullptr ? focusWidget()->objectName() : QString();
  // These point into the form about to be replaced; the build below fills them again for the new
  // one.
  toggles_.clear();
  access_ = nullptr;
  timed_.clear();

  const QString host_name = qs(state.hostName);
  // The focusable controls in the order they appear on screen, gathered during the build for the
  // tab order set at the end.
  std::vector<QWidget*> order;
  auto* form = new design_system::AppForm([&](design_system::AppContentBuilder& b) {
    // The invite choices.
    auto* header = new QWidget;
    auto* hv = new QVBoxLayout(header);
    hv->setContentsMargins(0, 8, 0, 20);
    hv->setSpacing(10);
    auto* symbol = new design_system::SymbolView(
        qs(design_system::mac_symbol(state.model ? std::optional<std::string_view>(*state.model)
                                                 : std::nullopt)),
        56);
    design_system::hide_from_accessibility(symbol);
    hv->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* name = design_system::plain_text_label(host_name, design_system::TextStyle::Title2, false);
    name->setFont(design_system::font(design_system::TextStyle::Title2, design_system::FontWeight::Bold));
    name->setAlignment(Qt::AlignHCenter);
    hv->addWidget(name);
    auto* description =
        design_system::plain_text_label("Invite one person to use this computer. The invite works once.",
                                        design_system::TextStyle::Body, true);
    description->setAlignment(Qt::AlignHCenter);
    hv->addWidget(description);
    // Each `note` is a pointer to an optional, so `*note` asks whether there is a text and
    // `**note` is the text. Comparing addresses tells which of the two it is.
    for (const auto* note : {&state.missingServices, &state.unreachable}) {
      if (!*note) continue;
      auto* line = design_system::plain_text_label(qs(**note), design_system::TextStyle::Footnote, true);
      line->setObjectName(note == &state.unreachable ? "unreachable" : "missing-services");
      line->setAlignment(Qt::AlignHCenter);
      hv->addWidget(line);
    }

    auto choices = b.section("choices");
    choices.header(header);
    std::vector<AmbrelService> offered;
    // Goes through the fixed list rather than the offered set, so the checkboxes keep one order
    // whatever order the set has.
    for (auto s : ambrel_directory_store::kAllServices) {
      if (state.offeredServices.contains(s)) offered.push_back(s);
    }
    // With a single service there is nothing to choose: no checkbox is shown and `toggles_` stays
    // empty.
    if (offered.size() >= 2) {
      for (auto s : offered) {
        auto* toggle = new QCheckBox(design_system::menu_text(qs(service_name(s))));
        toggle->setObjectName(s == AmbrelService::ScreenSharing ? "service-screenSharing" : "service-ssh");
        toggle->setAccessibleName(qs(service_name(s)));
        toggles_.emplace_back(s, toggle);
        connect(toggle, &QCheckBox::toggled, this, [this, s](bool on) {
          // Read from the store at the time of the click, not captured at build time. The whole
          // set is sent, so an older copy would undo what another checkbox changed since.
          auto services = store_.state().invite.services;
          if (on) {
            services.insert(s);
          } else {
            services.erase(s);
          }
          send_invite(Invite::Binding{services});
        });
        choices.row(toggle);
        order.push_back(toggle);
      }
    }
    auto* access_row = new QWidget;
    auto* ah = new QHBoxLayout(access_row);
    ah->setContentsMargins(0, 0, 0, 0);
    auto* access_text_label = new QLabel("Access");
    access_ = new QComboBox;
    access_->setObjectName("access");
    access_->setAccessibleName("Access");
    access_text_label->setBuddy(access_);
    // The box lists the accesses in the order of kAllGuestAccesses, and the handler below turns an
    // index back through the same array. update_controls() selects by enum value, so the array has
    // to keep the enum's order.
    for (auto a : ambrel_invites::kAllGuestAccesses) access_->addItem(access_label(a), static_cast<int>(a));
    // `activated` comes only from the user's choice, unlike currentIndexChanged, so setting the
    // index from the state sends nothing back.
    connect(access_, &QComboBox::activated, this, [this](int index) {
      send_invite(Invite::Binding{ambrel_invites::kAllGuestAccesses[static_cast<std::size_t>(index)]});
    });
    ah->addWidget(access_text_label);
    ah->addStretch(1);
    ah->addWidget(access_);
    choices.row(access_row);
    order.push_back(access_);

    choices.footer(design_system::plain_text_label(
        "Only invite someone you know and trust. Kestrune will never ask you for an invite.",
        design_system::TextStyle::Footnote, true));
    choices.footer(design_system::plain_text_label(
        QString::fromUtf8("They\u2019ll need the name and password of an account on ") +
            design_system::isolate(host_name) +
            QString::fromUtf8(". Give them their own, so they can\u2019t act as you."),
        design_system::TextStyle::Footnote, true));
    // Offered only when the host is this computer, since the panel opened is the local one, and
    // only when a known panel is installed.
    if (state.isThisMac) {
      if (auto command = user_settings_command()) {
        auto* open = new QPushButton(design_system::menu_text(u"Open User Settings\u2026"));
        open->setObjectName("open-user-settings");
        open->setAccessibleName(QString::fromUtf8("Open User Settings\u2026"));
        open->setFlat(true);
        connect(open, &QPushButton::clicked, this,
                [command] { QProcess::startDetached(command->first, command->second); });
        choices.footer(open);
        order.push_back(open);
      }
    }

    if (const auto* failed = std::get_if<Invite::Failed>(&state.invite.phase)) {
      auto* text =
          design_system::plain_text_label(qs(message(failed->error)), design_system::TextStyle::Body, true);
      text->setObjectName("invite-failure");
      b.section("invite-failure").row(text);
    }
    if (const auto& problem = state.invite.authenticationProblem) {
      auto* text = design_system::plain_text_label(qs(*problem), design_system::TextStyle::Body, true);
      text->setObjectName("authentication-problem");
      b.section("authentication-problem").row(text);
    }

    if (std::holds_alternative<People::NotLoaded>(state.people)) {
      auto* row = new QWidget;
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 0, 0, 0);
      h->addWidget(design_system::plain_text_label("Asking " + design_system::isolate(host_name),
                                                   design_system::TextStyle::Body, false),
                   1);
      auto* spinner = new design_system::ActivityIndicator(design_system::ActivityIndicator::Size::Compact);
      spinner->setAccessibleName("Asking " + host_name);
      h->addWidget(spinner);
      b.section("loading").row(row);
    } else if (const auto* failed = std::get_if<People::LoadFailed>(&state.people)) {
      b.section("people-failure")
          .row(design_system::plain_text_label(qs(message(failed->error)), design_system::TextStyle::Body,
                                               false));
    } else if (const auto* loaded = std::get_if<People::Loaded>(&state.people)) {
      auto shared = b.section("shared-with");
      shared.header(
          design_system::plain_text_label("Shared With", design_system::TextStyle::Headline, false));
      // An empty list says so under its heading, whereas the section for waiting invites below is
      // left out altogether when there are none.
      if (loaded->people.guests.empty()) {
        shared.row(design_system::plain_text_label("No one yet.", design_system::TextStyle::Body, true));
      } else {
        shared.footer(design_system::plain_text_label("Guests choose their own names.",
                                                      design_system::TextStyle::Footnote, true));
      }
      for (const auto& g : loaded->people.guests) {
        // The placeholder is for display only; the form's key keeps the empty name.
        const QString shown = g.name.empty() ? QString("Guest") : qs(g.name);
        QWidget* trailing = nullptr;
        // A removal already asked for gets a note instead of the button, so it cannot be asked for
        // twice from here.
        if (state.removal_pending(g.id)) {
          trailing =
              design_system::plain_text_label("Removal Pending", design_system::TextStyle::Footnote, true);
        } else {
          auto* remove = new QPushButton(design_system::menu_text(u"Remove"));
          remove->setObjectName(qs("remove-" + hex(g.id)));
          remove->setAccessibleName("Remove " + shown);
          // The id is copied into the handler, because `g` refers to a list in the store's state
          // that may have changed by the time of the click.
          connect(remove, &QPushButton::clicked, this,
                  [this, id = g.id] { send(People::RemoveButtonTapped{id}); });
          order.push_back(remove);
          trailing = remove;
        }
        auto* details = second_line(qs(guest_details(g, now, locale_)));
        // Only guests with a last connection are kept; retell_times() dereferences that date
        // without checking.
        if (g.lastConnected) timed_.push_back({details, g});
        shared.row(two_line_row(shown, details, trailing));
      }
      if (!loaded->people.invites.empty()) {
        auto waiting = b.section("waiting");
        waiting.header(design_system::plain_text_label("Waiting to Be Opened",
                                                       design_system::TextStyle::Headline, false));
        const auto expiries = invite_expiries(loaded->people.invites, locale_);
        for (std::size_t k = 0; k < expiries.size(); ++k) {
          const auto& i = loaded->people.invites[k];
          const QString services = qs(service_text(i.services, locale_));
          auto* cancel = new QPushButton(design_system::menu_text(u"Cancel Invite"));
          cancel->setObjectName(qs("cancel-" + hex(i.id)));
          cancel->setAccessibleName("Cancel Invite " + services);
          connect(cancel, &QPushButton::clicked, this,
                  [this, id = i.id] { send(People::CancelInviteButtonTapped{id}); });
          order.push_back(cancel);
          waiting.row(two_line_row(services, second_line(qs(expiries[k])), cancel));
        }
      }
    }
  });
  form->setObjectName("form");
  form->setFocusPolicy(Qt::NoFocus);  // Tab goes to the controls, not to the scrolling area
  design_system::apply_grouped_background(form);
  choices_ = form->content();
  if (form_ != nullptr) {
    // The old bar's position has to be read before its form is let go. The cast holds because
    // `form_` is only ever set to a form built here.
    keep_scrolled(form, static_cast<QScrollArea*>(form_)->verticalScrollBar()->value());
    delete column_->replaceWidget(form_, form);  // the old item is ours to delete
    // Deletion waits for the event loop: a click on a button inside the old form can be what led
    // here, and that button must survive its own signal.
    form_->deleteLater();
  } else {
    column_->insertWidget(0, form, 1);
  }
  form_ = form;

  // Tab follows the screen: the close button, the form top to bottom, the share button.
  QWidget* previous = close_;
  // With A and B in `order`, the chain becomes close, A, B, share. This comes after the form has
  // joined the layout, because setTabOrder() needs widgets of the same window.
  for (auto* w : order) {
    setTabOrder(previous, w);
    previous = w;
  }
  setTabOrder(previous, share_);
  // A new child is stacked above its older siblings, so a fresh form would cover the close button.
  close_->raise();
  if (!focused.isEmpty()) {
    if (auto* again = findChild<QWidget*>(focused); again != nullptr && again->isEnabled()) again->setFocus();
  }
}

void AmbrelPeopleView::tell_times() {
  const auto now = now_();
  for (const auto& line : timed_) {
    // The label pointer turns null when its form is deleted, so a line that outlives its label is
    // skipped.
    if (line.label) line.label->setText(qs(guest_details(line.guest, now, locale_)));
  }
}

void AmbrelPeopleView::keep_times() {
  // Any wait in progress was worked out for the former lines, so it is dropped and started anew.
  // Hidden, or with no guest who has connected, no task runs at all.
  times_retold_.reset();
  if (!isVisible() || timed_.empty()) return;
  // The task gets a weak reference to the flag; a strong one would keep it alive past the view and
  // defeat the check.
  times_retold_.emplace(runtime::spawn<void>(ui_runtime::main_thread_executor(), retell_times(alive_)));
}

runtime::Awaitable<void> AmbrelPeopleView::retell_times(std::weak_ptr<bool> alive) {
  for (;;) {
    const auto now = now_();
    // The earliest change of any line wins, capped at a minute. If lines change in 45 s and in 20
    // min, the wait is 45 s; with only the latter it is 60 s, after which the same text is set
    // again and the wait is counted afresh from the wall clock.
    auto due = now + kTimesCheckedEvery;
    for (const auto& line : timed_) {
      due = std::min(due, relative_text_changes(*line.guest.lastConnected, now));
    }
    const auto wait = std::chrono::duration_cast<runtime::Duration>(due - now);
    co_await runtime::sleep(wait);
    // Checked before any member is touched, since the view may have gone during the sleep.
    if (!alive.lock()) co_return;
    // Calls tell_times() and not keep_times(), which would reset the very task this code is
    // running in.
    tell_times();
  }
}

void AmbrelPeopleView::update_controls() {
  // The chosen services and access are not part of the form's key, so a change in them keeps the
  // form and is applied here, as it is to a form just built.
  const auto& invite = store_.state().invite;
  const bool creating = std::holds_alternative<Invite::Creating>(invite.phase);
  for (auto& [service, toggle] : toggles_) {
    // setChecked() emits `toggled`, whose handler sends a binding; without the block, showing the
    // state would send it back to the store.
    const QSignalBlocker block(toggle);
    toggle->setChecked(invite.services.contains(service));
    toggle->setEnabled(!creating);
  }
  if (access_ != nullptr) {
    const QSignalBlocker block(access_);
    access_->setCurrentIndex(static_cast<int>(invite.access));
    access_->setEnabled(!creating);
  }
  if (auto* open = findChild<QPushButton*>("open-user-settings")) open->setEnabled(!creating);
  if (creating) {
    copied_->hide();  // it was said of the invite before
    // The timer goes with the note. Otherwise one started at 0 s would, at 4 s, hide a note shown
    // again at 3 s.
    copied_shown_.reset();
  }
  // The button and the spinner take turns at the bar's trailing end: exactly one of them is shown.
  share_->setVisible(!creating);
  share_->setEnabled(invite.canCreate());
  spinner_->setVisible(creating);
}

void AmbrelPeopleView::present_alerts() {
  const auto& state = store_.state();
  // The two presenters are separate because the alerts live in different places, the view's own
  // destination and the nested invite state. Either way an empty answer is sent as a dismissal and
  // a chosen button as its action.
  people_alert_.show(this, state.destination, [this](std::optional<People::Alert> action) {
    send(People::DestinationAction{action ? feature_store::PresentationAction<People::Alert>::with(*action)
                                          : feature_store::PresentationAction<People::Alert>::dismiss()});
  });
  invite_alert_.show(this, state.invite.alert, [this](std::optional<Invite::Alert> action) {
    send_invite(Invite::AlertAction{action ? feature_store::PresentationAction<Invite::Alert>::with(*action)
                                           : feature_store::PresentationAction<Invite::Alert>::dismiss()});
  });
}

void AmbrelPeopleView::present_chooser() {
  const auto& state = store_.state();
  // The picker is told of the invitation at each render and returns something only when a chooser
  // is to be opened. `write` puts its changes to the invitation back into the store, and `sent`
  // reports that it was handed over.
  auto presentation = picker_.update({
      .invitation = state.invite.sharing(),
      .write =
          [this](std::optional<ambrel_invites::AmbrelInvitation> value) {
            send_invite(Invite::SharingChanged{std::move(value)});
          },
      .title = share_title(state.hostName),
      .systemImage = design_system::mac_symbol(state.model ? std::optional<std::string_view>(*state.model)
                                                           : std::nullopt),
      .sent = [this] { send_invite(Invite::Sent{}); },
  });
  if (!presentation) return;
  // Shown after this update returns, anchored under the share control.
  QMetaObject::invokeMethod(
      this,
      [this, p = *presentation] {
        // Runs from the event loop, so it works on its own copy of the presentation; Qt drops the
        // call if the view is destroyed first.
        auto* chooser = new ShareChooser(QString::fromStdString(p.url), QString::fromStdString(p.title),
                                         QString::fromStdString(p.systemImage), this, open_mail_);
        chooser_ = chooser;
        chooser->on_copied([this] {
          copied_->show();
          // Replacing the task drops the earlier timer, so a second copy gets its full four
          // seconds.
          copied_shown_.emplace(runtime::spawn<void>(ui_runtime::main_thread_executor(),
                                                     hide_after(QPointer<QWidget>(copied_), kCopiedShown)));
        });
        chooser->on_end([this](bool sent) { picker_.finished(sent); });
        // The button's place is read as the popup opens, not when the call was queued, and in
        // global coordinates as popup() expects.
        chooser->popup(QRect(share_->mapToGlobal(QPoint(0, 0)), share_->size()));
      },
      Qt::QueuedConnection);
}

}  // namespace ambrel_share_window

// The one instantiation behind the header's `extern template`; without it, units using this store
// would fail to link.
template class feature_store::Store<ambrel_invites_feature::AmbrelPeopleFeature::State,
                                    ambrel_invites_feature::AmbrelPeopleFeature::Action>;
