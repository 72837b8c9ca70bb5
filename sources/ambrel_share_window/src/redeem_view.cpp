/*
 * Draws a received invite as a fixed-size window: a spinner while it is checked, then the offer
 * with a name field, or a failure message. State flows one way: the buttons, the Return and Enter
 * shortcuts and the field only send actions to the store, and render() redraws from the store's
 * state on each notification. A key made from the phase and the offer decides whether render()
 * builds a new form or just updates the field and the Accept button in place. Showing the window
 * starts a task in the store, and hiding or destroying it cancels that task.
 */
#include "ambrel_share_window/redeem_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "ambrel_invites_feature/invite_error_message.hpp"
#include "design_system/accessibility.hpp"
#include "design_system/activity_indicator.hpp"
#include "design_system/escaping.hpp"
#include "design_system/form.hpp"
#include "design_system/palette.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"

namespace ambrel_share_window {

using namespace ambrel_invites_feature;
using Redeem = AmbrelRedeemFeature;
using ambrel_invites::AmbrelService;

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QWidget* labelled_row(const QString& title, QWidget* value) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(design_system::plain_text_label(title, design_system::TextStyle::Body, false));
  h->addStretch(1);
  h->addWidget(value);
  return row;
}

// The result points into the given phase, so it is good only while that state is neither changed
// nor destroyed. Phases that carry no offer give null, which render() uses to leave the offer out
// of its key and its form.
const AmbrelInviteDetails* offer_of(const Redeem::Phase& phase) {
  if (const auto* inspected = std::get_if<Redeem::Inspected>(&phase)) return &inspected->details;
  if (const auto* redeeming = std::get_if<Redeem::Redeeming>(&phase)) return &redeeming->details;
  return nullptr;
}

}  // namespace

AmbrelRedeemView::AmbrelRedeemView(RedeemStore& store, TextLocale locale, QWidget* parent)
    : QWidget(parent), store_(store), locale_(std::move(locale)) {
  setObjectName("redeem");
  setWindowTitle("Invite");
  setFixedSize(kWidth, kHeight);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(20, 12, 20, 20);
  bar->addStretch(1);
  cancel_ = new QPushButton(design_system::menu_text(u"Cancel"), this);
  cancel_->setObjectName("cancel");
  cancel_->setAccessibleName("Cancel");
  accept_ = new QPushButton(design_system::menu_text(u"Accept"), this);
  accept_->setObjectName("accept");
  accept_->setAccessibleName("Accept");
  bar->addWidget(cancel_);
  bar->addWidget(accept_);
  column_->addLayout(bar);
  connect(cancel_, &QPushButton::clicked, this, [this] { store_.send(Redeem::CancelButtonTapped{}); });
  connect(accept_, &QPushButton::clicked, this, [this] { store_.send(Redeem::AcceptButtonTapped{}); });
  // Qt reports the main Return key and the keypad's Enter as two different keys, so each gets its
  // own shortcut. Window scope makes them work while the cursor is in the name field.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
      if (accept_->isEnabled()) accept_->click();
    });
  }
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, cancel_, &QPushButton::click);

  // The buttons have to exist by now, since render() sets the tab order through them and enables
  // Accept. The direct call draws the state the store already holds, without waiting for a change.
  observation_ = store_.observe([this](const Redeem::State&) { render(); });
  render();
}

AmbrelRedeemView::~AmbrelRedeemView() {
  // Needed besides hideEvent: once the base class destructor runs, a hide no longer reaches this
  // class's override.
  appear_task_.cancel();
}

void AmbrelRedeemView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  appear_task_ = store_.send(Redeem::Task{});
}

void AmbrelRedeemView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  appear_task_.cancel();
}

// Works in two steps: it replaces the form when the key has changed, then brings the field and the
// Accept button in line with the state. The second step runs every time, because the name can
// change without changing the key.
void AmbrelRedeemView::render() {
  const auto& state = store_.state();
  const auto* offer = offer_of(state.phase);
  // The key holds what the form's rows are built from, such as
  // "<index>|Studio|<services>|<access>". The typed name is left out, so a keystroke keeps the
  // field and its cursor. Going from Inspected to Redeeming changes the index and so rebuilds the
  // form, even for the same offer.
  std::string key = std::to_string(state.phase.index());
  if (offer != nullptr)
    key += "|" + offer->hostName + "|" + service_text(offer->services, locale_) + "|" +
           access_text(offer->accessUntil, locale_);
  if (const auto* failed = std::get_if<Redeem::Failed>(&state.phase)) {
    key += '|';  // appended apart: a literal plus a temporary string trips g++ 12's -Wrestrict at -O3
    key += message(failed->error);
  }

  if (key != form_key_ || form_ == nullptr) {
    form_key_ = key;
    // Read before name_ is cleared. Clearing it matters because only the offer form makes a field;
    // in other phases the null pointer makes the code below skip it.
    const bool had_focus = name_ != nullptr && name_->hasFocus();
    name_ = nullptr;
    auto* form = new design_system::AppForm([&](design_system::AppContentBuilder& b) {
      if (std::holds_alternative<Redeem::Inspecting>(state.phase)) {
        auto* spinner = new design_system::ActivityIndicator(design_system::ActivityIndicator::Size::Compact);
        spinner->setAccessibleName("Checking the Invite");
        b.section("checking").row(labelled_row("Checking the Invite", spinner));
      } else if (const auto* failed = std::get_if<Redeem::Failed>(&state.phase)) {
        b.section("failure").row(design_system::plain_text_label(qs(message(failed->error)),
                                                                 design_system::TextStyle::Body, false));
      } else if (offer != nullptr) {
        auto section = b.section("offer");
        section.row(labelled_row("Computer", design_system::plain_text_label(
                                                 qs(offer->hostName), design_system::TextStyle::Body, true)));
        // Walking the fixed list instead of the offer's own set gives the rows the same order for
        // every offer.
        for (auto s : ambrel_directory_store::kAllServices) {
          if (!offer->services.contains(s)) continue;
          auto* row = new QWidget;
          auto* h = new QHBoxLayout(row);
          h->setContentsMargins(0, 0, 0, 0);
          auto* icon =
              new design_system::SymbolView(s == AmbrelService::ScreenSharing ? "display" : "terminal", 16);
          // The label beside the icon already names the service, so a screen reader would gain
          // nothing from the picture.
          design_system::hide_from_accessibility(icon);
          h->addWidget(icon);
          h->addWidget(
              design_system::plain_text_label(qs(service_name(s)), design_system::TextStyle::Body, false), 1);
          section.row(row);
        }
        section.row(labelled_row("Access",
                                 design_system::plain_text_label(qs(access_text(offer->accessUntil, locale_)),
                                                                 design_system::TextStyle::Body, true)));
        section.footer(design_system::plain_text_label(
            QString::fromUtf8(
                "You\u2019ll sign in with an account on this computer, so ask its owner for the "
                "name and password. The computer\u2019s name is as it reports it."),
            design_system::TextStyle::Footnote, true));
        // The form is rebuilt only when the phase or the offer changes, never while typing.
        name_ = new QLineEdit;
        name_->setObjectName("name");
        name_->setAccessibleName("Your Name");
        name_->setPlaceholderText("Your Name");
        name_->setText(qs(state.name));
        // textEdited is emitted for the user's edits but not for setText(), so a name written by
        // render() is not sent back to the store as an action.
        connect(name_, &QLineEdit::textEdited, this,
                [this](const QString& text) { store_.send(Redeem::Binding{text.toStdString()}); });
        auto names = b.section("name");
        names.row(name_);
        names.footer(design_system::plain_text_label(
            QString::fromUtf8("The computer\u2019s owner sees this name in their list of people."),
            design_system::TextStyle::Footnote, true));
      }
    });
    form->setObjectName("form");
    form->setFocusPolicy(Qt::NoFocus);
    design_system::apply_grouped_background(form);
    if (form_ != nullptr) {
      delete column_->replaceWidget(form_, form);  // the old item is ours to delete
      // Deletion waits for the event loop, since a signal from one of the old form's children may
      // still be on the call stack.
      form_->deleteLater();
    } else {
      // Index 0 puts the form above the button bar, and the stretch gives it the height the bar
      // leaves over.
      column_->insertWidget(0, form, 1);
    }
    form_ = form;
    // A newly made field joins the end of the focus chain, after the buttons, so the order name,
    // Cancel, Accept is set again for each new form.
    if (name_ != nullptr) setTabOrder(name_, cancel_);
    setTabOrder(cancel_, accept_);
    // Hands focus on to the new field only if the old one had it; a user who had moved to a button
    // is not pulled back.
    if (had_focus) focused_name_ = false;
  }

  if (name_ != nullptr) {
    // setText() moves the cursor to the end. After an x typed into the middle of "Ann" the state
    // and the field both read "Anxn", so the call is skipped and the cursor stays put.
    if (name_->text().toStdString() != state.name) name_->setText(qs(state.name));
    name_->setEnabled(!std::holds_alternative<Redeem::Redeeming>(state.phase));
  }
  accept_->setEnabled(state.canAccept());
  if (name_ != nullptr && !focused_name_) {
    // Set before the call is queued, so that a second render() does not queue another. The queued
    // call holds QPointers because the form may be replaced before it runs.
    focused_name_ = true;
    // After the new form has been shown (its layout shows it from the event loop).
    QMetaObject::invokeMethod(
        this,
        [field = QPointer<QLineEdit>(name_), form = QPointer<QScrollArea>(static_cast<QScrollArea*>(form_))] {
          if (field) field->setFocus();
          // Whatever focusing the field scrolled, the window opens at its top, the offer first.
          if (form) form->verticalScrollBar()->setValue(0);
        },
        Qt::QueuedConnection);
  }
}

}  // namespace ambrel_share_window

// Stands outside ambrel_share_window because an explicit instantiation has to be in a namespace
// that encloses the template.
template class feature_store::Store<ambrel_invites_feature::AmbrelRedeemFeature::State,
                                    ambrel_invites_feature::AmbrelRedeemFeature::Action>;
