/*
 * Gives a chosen field the keyboard focus when its view appears, through an event filter object
 * that is a child of the view and is destroyed with it.
 */
#include "design_system/initial_focus.hpp"

#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include "ui_runtime/main_thread.hpp"

namespace design_system {

namespace {

class InitialFocus final : public QObject {
 public:
  InitialFocus(QWidget* view, QWidget* field, bool enabled) : QObject(view), field_(field), enabled_(enabled) {
    view->installEventFilter(this);
    // The default focus: the field a window focuses when it is activated.
    if (!field->window()->isActiveWindow()) field->setFocus(Qt::OtherFocusReason);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched == parent() && enabled_) {
      QPointer<QWidget> field = field_;
      // Queued so that the focus moves after the show event has been handled. The call is dropped
      // if this object is gone by then, and the QPointer covers a field deleted in between.
      QMetaObject::invokeMethod(
          this, [field] {
            if (field) field->setFocus(Qt::OtherFocusReason);
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QPointer<QWidget> field_;
  bool enabled_;
};

}  // namespace

void initial_focus(QWidget* view, QWidget* field, bool is_enabled) {
  if (!ui_runtime::check_main_thread("initial_focus")) return;
  new InitialFocus(view, field, is_enabled);
}

}  // namespace design_system
