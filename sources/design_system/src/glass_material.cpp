/*
 * Paints a glass panel in layers: a translucent fill in the window colour, a tint while hovered or
 * pressed, and an outline last, all with the same clamped radius.
 */
#include "design_system/glass_material.hpp"

#include <QPainter>
#include <QWidget>

#include <algorithm>

#include "design_system/palette.hpp"
#include "design_system/surface.hpp"

namespace design_system {

double drawn_corner_radius(const QRectF& rect, double corner_radius) {
  // An oversized radius yields a capsule: 999 on a 200 by 40 rectangle is drawn as 20.
  return std::clamp(corner_radius, 0.0, std::min(rect.width(), rect.height()) / 2.0);
}

void paint_glass(QPainter& painter, const QRectF& rect, double corner_radius, const QWidget* widget,
                 GlassInteraction interaction) {
  const double r = drawn_corner_radius(rect, corner_radius);
  QColor fill = widget->palette().color(QPalette::Window);
  fill.setAlphaF(static_cast<float>(glass_fill_opacity));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect, r, r);
  if (interaction != GlassInteraction::None) {
    painter.setBrush(primary_foreground(widget, interaction == GlassInteraction::Pressed ? glass_press_tint
                                                                                          : glass_hover_tint));
    painter.drawRoundedRect(rect, r, r);
  }
  // The caller's pen, brush and hints are back before the outline is painted.
  painter.restore();
  paint_surface_outline(painter, rect, r, primary_foreground(widget));
}

}  // namespace design_system
