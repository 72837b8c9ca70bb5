/*
 * Passes a widget's changed size needs up through its ancestors, invalidating their layouts as far
 * as the enclosing window.
 */
#include "design_system/geometry_change.hpp"

#include <QLayout>
#include <QWidget>

namespace design_system {

void geometry_changed(QWidget* widget) {
  widget->updateGeometry();
  if (widget->isWindow()) return;
  for (QWidget* w = widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
    w->updateGeometry();
    if (w->layout() != nullptr) w->layout()->invalidate();
    if (w->isWindow()) break;
  }
}

}  // namespace design_system
