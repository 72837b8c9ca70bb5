#pragma once
// The surface outline: a rounded rectangle stroked along the inside of its edge
// in the primary foreground at opacity 0.08, pen 1 px (inset 0.5 px), drawn by a
// transparent layer that takes no clicks and is hidden from accessibility.
// Circular corners stand in for continuous ones.
//
// Threads: main thread.

#include <QRectF>
#include <QWidget>

#include <functional>
#include <vector>

class QPainter;

namespace design_system {

inline constexpr double surface_outline_opacity = 0.08;
inline constexpr double table_surface_corner_radius = 10;

/// Strokes the outline of `rect` (its outer edge) with `corner_radius`.
void paint_surface_outline(QPainter& painter, const QRectF& rect, double corner_radius, const QColor& foreground);

/// A transparent layer over its parent's children that strokes the surface
/// outline of each rectangle `outlines` gives (in the layer's coordinates) when
/// it paints. It takes no clicks, no focus, and is hidden from accessibility.
class OutlineLayer final : public QWidget {
 public:
  OutlineLayer(QWidget* parent, double corner_radius, std::function<std::vector<QRectF>()> outlines);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double radius_;
  std::function<std::vector<QRectF>()> outlines_;
};

/// A view with the surface outline drawn over it at its full size.
class SurfaceBorder : public QWidget {
 public:
  SurfaceBorder(QWidget* view, double corner_radius, QWidget* parent = nullptr);
  QWidget* view() const { return view_; }
  QWidget* outline_layer() const { return layer_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QWidget* view_;
  QWidget* layer_;
};

/// A view on a rounded (radius 10) base-coloured table surface with the
/// surface outline. The fill stands in for the rounded clip: the view draws
/// no background of its own and keeps its content inside the corners.
class TableSurface : public SurfaceBorder {
 public:
  explicit TableSurface(QWidget* view, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

/// appSurfaceBorder(cornerRadius:): wraps `view` (which becomes its child).
SurfaceBorder* app_surface_border(QWidget* view, double corner_radius);
/// appTableSurface(): wraps `view` (which becomes its child).
TableSurface* app_table_surface(QWidget* view);

}  // namespace design_system
