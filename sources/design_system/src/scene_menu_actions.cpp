/*
 * Runs one callback when the watched widget is shown and another when it is hidden, through an
 * event filter that is the widget's child and is deleted with it.
 */
#include "design_system/scene_menu_actions.hpp"

#include <QEvent>

namespace design_system::detail {

ShowHideWatcher::ShowHideWatcher(QWidget* widget, std::function<void()> shown, std::function<void()> hidden)
    : QObject(widget), shown_(std::move(shown)), hidden_(std::move(hidden)) {
  widget->installEventFilter(this);
}

bool ShowHideWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent()) {
    if (event->type() == QEvent::Show && shown_) shown_();
    if (event->type() == QEvent::Hide && hidden_) hidden_();
  }
  // The event is only observed, so the widget still receives it.
  return false;
}

}  // namespace design_system::detail
