#pragma once
// Our glass material: the window colour at opacity 0.8 with the surface
// outline (primary foreground at 0.08) along its edge. There is no blur: Qt
// Widgets has no cheap way to blur what lies behind a widget. The interactive
// form tints the material with the primary foreground while the pointer is
// over it (0.05) and while it is pressed (0.1).
//
// Shapes are rounded rectangles; a corner radius larger than half the shorter
// side (a capsule's "1000") is drawn as half of it.
//
// Threads: main thread (reads the widget's palette).

#include <QRectF>

class QPainter;
class QWidget;

namespace design_system {

inline constexpr double glass_fill_opacity = 0.8;
inline constexpr double glass_hover_tint = 0.05;
inline constexpr double glass_press_tint = 0.1;
/// The radius that asks for a capsule.
inline constexpr double capsule_corner_radius = 1000;

enum class GlassInteraction { None, Hovered, Pressed };

/// The radius actually drawn for `rect`: at most half its shorter side.
double drawn_corner_radius(const QRectF& rect, double corner_radius);

/// Fills `rect` with the glass of `widget`'s scheme and strokes its outline.
void paint_glass(QPainter& painter, const QRectF& rect, double corner_radius, const QWidget* widget,
                 GlassInteraction interaction = GlassInteraction::None);

}  // namespace design_system
