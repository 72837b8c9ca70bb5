#pragma once
// The share chooser of a created invitation: a popup that shows the host's
// symbol and the share title, then "Copy Link" (the link alone onto the
// clipboard) and "E-mail" (a new mail with the title as subject and the link
// as body). Choosing one counts as sent; Escape or a click outside closes it
// as not sent. The end is reported once.
//
// Threads: main thread.

#include <QFrame>
#include <QString>

#include <functional>

class QPushButton;

namespace ambrel_share_window {

class ShareChooser : public QFrame {
 public:
  ShareChooser(QString url, QString title, QString symbol, QWidget* parent = nullptr);
  ~ShareChooser() override;

  /// Called once with true (a target was chosen) or false (closed without one).
  void on_end(std::function<void(bool sent)> callback) { on_end_ = std::move(callback); }
  /// Shows the popup with its top-left corner at `global`.
  void popup(const QPoint& global);

  QPushButton* copy_button() const { return copy_; }
  QPushButton* mail_button() const { return mail_; }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void end(bool sent);

  QString url_;
  QString title_;
  QPushButton* copy_;
  QPushButton* mail_;
  std::function<void(bool)> on_end_;
  bool ended_ = false;
};

}  // namespace ambrel_share_window
