#pragma once
// The share chooser of a created invitation: a popup that shows the host's
// symbol and the share title, then "Copy Link" (the link alone onto the
// clipboard) and "E-mail" (a new mail with the title as subject and the link
// as body). Choosing one counts as sent; Escape or a click outside closes it
// as not sent. The end is reported once. When no mail program takes the mail,
// the chooser stays open and says so, with E-mail disabled, so the link can
// still be copied: the first Escape then takes the note away and leaves the
// chooser (and the invitation) as they are; only a further Escape, or a click
// outside, closes it as not sent. Closed while a mail is being handed over,
// it ends as that hand-over does: sent when a mail program took the mail.
//
// It opens under its anchor, its trailing edge on the anchor's, and is kept
// on the anchor's screen: above the anchor when there is no room below, and
// moved in from the screen's sides.
//
// Threads: main thread.

#include <QFrame>
#include <QRect>
#include <QString>

#include <functional>

#include "ambrel_share_window/mail_opener.hpp"

class QLabel;
class QPushButton;

namespace ambrel_share_window {

/// Where a popup of `size` goes for `anchor` within `screen` (global
/// coordinates): under the anchor, trailing edges aligned (leading edges in a
/// right-to-left layout), else above it, and moved in to stay within `screen`.
QRect popup_geometry(const QRect& anchor, const QSize& size, const QRect& screen, bool right_to_left = false);

class ShareChooser : public QFrame {
 public:
  ShareChooser(QString url, QString title, QString symbol, QWidget* parent = nullptr,
               MailOpener open_mail = open_mail_through_desktop);
  ~ShareChooser() override;

  /// Called once with true (a target was chosen) or false (closed without one).
  void on_end(std::function<void(bool sent)> callback) { on_end_ = std::move(callback); }
  /// Called when the link was copied, before the end.
  void on_copied(std::function<void()> callback) { on_copied_ = std::move(callback); }
  /// Shows the popup for `anchor`, a rectangle in global coordinates.
  void popup(const QRect& anchor);

  QPushButton* copy_button() const { return copy_; }
  QPushButton* mail_button() const { return mail_; }
  /// The note that no mail program took the mail (hidden until then).
  QLabel* mail_note() const { return mail_note_; }

 protected:
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void end(bool sent);
  void place();
  void mail_answered(bool opened);

  QString url_;
  QString title_;
  MailOpener open_mail_;
  QPushButton* copy_;
  QPushButton* mail_;
  QLabel* mail_note_;
  QRect anchor_;
  std::function<void(bool)> on_end_;
  std::function<void()> on_copied_;
  bool ended_ = false;
  /// A mail is being handed over.
  bool mailing_ = false;
  /// Closed while it was: the hand-over's answer ends it.
  bool closed_while_mailing_ = false;
};

}  // namespace ambrel_share_window
