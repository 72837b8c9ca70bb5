#pragma once
// The share window's content while it shows no people: this computer's symbol,
// a title and a sentence on why there is nothing to share now (sharing is
// off, hosting is getting ready, hosting failed) and what to do, a progress
// indicator while something is under way, and the close button in the top
// trailing corner (Escape), which calls `close`. Fixed at the people view's
// size. It keeps no state of its own beyond what it was last told to show.
//
// Threads: main thread.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QToolButton;

namespace ambrel_share_window {

class AmbrelStatusView : public QWidget {
 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 620;

  /// `model` picks the symbol (mac_symbol); `close` asks the window to close.
  AmbrelStatusView(std::optional<std::string> model, std::function<void()> close, QWidget* parent = nullptr);

  /// Shows `title` and `text` (plain text), with a progress indicator while `busy`.
  void show_status(const QString& title, const QString& text, bool busy);

  QString title() const;
  QString text() const;
  bool busy() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* title_ = nullptr;
  QLabel* text_ = nullptr;
  QWidget* spinner_ = nullptr;
  QToolButton* close_ = nullptr;
};

}  // namespace ambrel_share_window
