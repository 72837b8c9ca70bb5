/*
 * Wraps a widget that holds tool buttons in a glass capsule of fixed size policy: the constructor
 * restyles the buttons found inside it, fixes its height and puts it in an inset layout, and
 * paintEvent then draws the glass across the whole wrapper, behind the group.
 */
#include "design_system/toolbar_group_style.hpp"

#include <QApplication>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "design_system/glass_material.hpp"

namespace design_system {

RemoteDesktopToolbarGroup::RemoteDesktopToolbarGroup(QWidget* group, QWidget* parent)
    : QWidget(parent), group_(group) {
  QFont system = QApplication::font();
  system.setPixelSize(icon_side);
  // The search runs once, here, so buttons must be in the group before it is wrapped.
  for (auto* button : group->findChildren<QToolButton*>()) {
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setAutoRaise(true);
    button->setFont(system);
    button->setIconSize(QSize(icon_side, icon_side));
  }
  group->setFixedHeight(group_height);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(inset, inset, inset, inset);
  layout->addWidget(group);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void RemoteDesktopToolbarGroup::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint_glass(p, QRectF(rect()), capsule_corner_radius, this);
}

RemoteDesktopToolbarGroup* remote_desktop_toolbar_group_style(QWidget* group) {
  return new RemoteDesktopToolbarGroup(group);
}

}  // namespace design_system
