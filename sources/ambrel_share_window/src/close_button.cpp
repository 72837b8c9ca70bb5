/*
 * Builds a round close button that Escape clicks too, and puts it in its view's corner; no layout
 * holds it, so the view has to place it again whenever its size changes.
 */
#include "ambrel_share_window/close_button.hpp"

#include <QShortcut>

#include "design_system/symbols.hpp"

namespace ambrel_share_window {

QToolButton* make_close_button(QWidget* view) {
  auto* close = new QToolButton(view);
  close->setObjectName("close");
  close->setAccessibleName("Close");
  close->setAutoRaise(true);
  close->setIcon(design_system::symbol_icon("xmark", view->palette().color(QPalette::WindowText)));
  close->setIconSize(QSize(20, 20));
  // The 20 px icon with 6 px on each side makes 32, and the 16 px radius below is half of that: a
  // circle.
  close->setFixedSize(20 + 2 * 6, 20 + 2 * 6);
  close->setStyleSheet("QToolButton { border-radius: 16px; }");
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), view, nullptr, nullptr, Qt::WindowShortcut);
  QObject::connect(escape, &QShortcut::activated, close, &QToolButton::click);
  return close;
}

void place_close_button(QToolButton* button) {
  const QWidget* view = button->parentWidget();
  const int x = view->layoutDirection() == Qt::RightToLeft ? 14 : view->width() - button->width() - 14;
  button->move(x, 14);
  button->raise();
}

}  // namespace ambrel_share_window
