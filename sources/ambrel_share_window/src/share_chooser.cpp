/*
 * Offers an invite link in a small popup, to be copied or handed to a mail program, and reports
 * once whether it was sent. Copying ends the chooser at once; mailing leaves it waiting until
 * mail_answered() brings the opener's reply. Every way out passes through end(), whose first call
 * wins. While a reply is pending, hideEvent() and closeEvent() keep a dismissed chooser alive but
 * hidden, so that the reply can still decide the result.
 */
#include "ambrel_share_window/share_chooser.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "ambrel_invites_feature/mail_link.hpp"
#include "design_system/accessibility.hpp"
#include "design_system/escaping.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"

namespace ambrel_share_window {

// Prefers the space below the anchor with the trailing edges in line, and goes above only if it
// overflows below and fits above. QRect::right() and bottom() are the last pixel inside, hence
// each + 1. On an 800x600 screen at 0,0, a 200x120 popup for a 40x20 anchor at 100,50 gets x = 140
// - 200 = -60, moved in to 0, and y = 70. With the anchor's top at 550, y would be 570, so it
// flips to 430.
QRect popup_geometry(const QRect& anchor, const QSize& size, const QRect& screen, bool right_to_left) {
  int x = right_to_left ? anchor.left() : anchor.right() + 1 - size.width();
  int y = anchor.bottom() + 1;
  if (y + size.height() > screen.bottom() + 1 && anchor.top() - size.height() >= screen.top()) {
    y = anchor.top() - size.height();
  }
  // Moved in from the far side first, so that a popup wider than the screen keeps its near side on it.
  x = std::max(std::min(x, screen.right() + 1 - size.width()), screen.left());
  y = std::max(std::min(y, screen.bottom() + 1 - size.height()), screen.top());
  return QRect(QPoint(x, y), size);
}

ShareChooser::ShareChooser(QString url, QString title, QString symbol, QWidget* parent, MailOpener open_mail)
    : QFrame(parent, Qt::Popup), url_(std::move(url)), title_(std::move(title)), open_mail_(std::move(open_mail)) {
  setObjectName("share-chooser");
  // An accepted close deletes the chooser, which is why closeEvent() refuses one while a mail is
  // pending.
  setAttribute(Qt::WA_DeleteOnClose);
  setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* header = new QHBoxLayout;
  auto* icon = new design_system::SymbolView(symbol, 32);
  design_system::hide_from_accessibility(icon);
  header->addWidget(icon);
  auto* label = new QLabel;
  design_system::set_plain_text(label, title_);
  label->setFont(design_system::font(design_system::TextStyle::Headline));
  header->addWidget(label, 1);
  column->addLayout(header);
  copy_ = new QPushButton(design_system::menu_text(u"Copy Link"), this);
  copy_->setObjectName("copy-link");
  copy_->setAccessibleName("Copy Link");
  mail_ = new QPushButton(design_system::menu_text(u"E-mail"), this);
  mail_->setObjectName("e-mail");
  mail_->setAccessibleName("E-mail");
  mail_note_ = design_system::plain_text_label(
      QString::fromUtf8("No mail program is set up on this computer. Copy the link and send it your own way."),
      design_system::TextStyle::Footnote, true);
  mail_note_->setObjectName("no-mail-program");
  mail_note_->hide();
  column->addWidget(copy_);
  column->addWidget(mail_);
  column->addWidget(mail_note_);
  connect(copy_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(url_);
    if (on_copied_) on_copied_();
    end(true);
  });
  connect(mail_, &QPushButton::clicked, this, [this] {
    const auto link = ambrel_invites_feature::mail_link(title_.toStdString(), url_.toStdString());
    mail_->setEnabled(false);  // one mail at a time
    // Set before the opener is called, because the opener may answer from within the call.
    mailing_ = true;
    open_mail_(QUrl(QString::fromStdString(link), QUrl::StrictMode), [chooser = QPointer<ShareChooser>(this)](bool opened) {
      if (chooser) chooser->mail_answered(opened);
    });
  });
}

// A refusal leaves the chooser open with the note only if it is still on screen. If it was
// dismissed meanwhile, the refusal ends it as not sent.
void ShareChooser::mail_answered(bool opened) {
  mailing_ = false;
  if (ended_) return;
  if (opened || closed_while_mailing_) {
    end(opened);
    // The chooser is already hidden here, so hide() in end() raises no hide event that would lead
    // to close().
    if (closed_while_mailing_) close();
    return;
  }
  // 24 is the layout's left and right margins of 12 each: a popup 300 wide caps the note at 276,
  // so showing it does not widen the popup.
  mail_note_->setMaximumWidth(width() - 24);
  mail_note_->show();
  copy_->setFocus();
  adjustSize();
  place();
}

void ShareChooser::keyPressEvent(QKeyEvent* event) {
  // The note answers the mail the owner just asked for; Escape takes it away before it closes the chooser.
  if (event->matches(QKeySequence::Cancel) && mail_note_->isVisible()) {
    event->accept();
    mail_note_->hide();
    adjustSize();
    place();
    return;
  }
  QFrame::keyPressEvent(event);
}

ShareChooser::~ShareChooser() { end(false); }

void ShareChooser::popup(const QRect& anchor) {
  anchor_ = anchor;
  adjustSize();
  place();
  show();
  copy_->setFocus();
}

void ShareChooser::place() {
  const QScreen* screen = QGuiApplication::screenAt(anchor_.center());
  // An anchor centred off every screen falls back to the primary one. With no screen at all, the
  // area is the popup's own size at the anchor's corner, which puts the popup exactly there.
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(anchor_.topLeft(), size());
  setGeometry(popup_geometry(anchor_, size(), area, layoutDirection() == Qt::RightToLeft));
}

void ShareChooser::closeEvent(QCloseEvent* event) {
  if (mailing_ && !ended_) {
    // Hidden, not gone: the hand-over's answer decides, and closes it.
    event->ignore();
    hide();
    return;
  }
  QFrame::closeEvent(event);
}

void ShareChooser::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  if (mailing_ && !ended_) {
    // A mail program may yet take the mail: its answer decides, and closes it.
    closed_while_mailing_ = true;
    return;
  }
  // Escape and a click outside close a popup by hiding it: not sent.
  end(false);
  close();
}

void ShareChooser::end(bool sent) {
  if (ended_) return;
  // Set before hide(), which re-enters through hideEvent() and its end(false); otherwise a copied
  // link would be reported as not sent. The callback is moved out beforehand, so calling it does
  // not rely on the member.
  ended_ = true;
  auto callback = std::move(on_end_);
  if (sent) hide();
  if (callback) callback(sent);
}

}  // namespace ambrel_share_window
