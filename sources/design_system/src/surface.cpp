/*
 * Wraps a view in a rounded outline drawn by a separate layer kept above it. The border's layout
 * holds the view, while the layer is placed by hand and raised whenever something could cover it.
 * The table variant also paints a rounded fill, which lies beneath both.
 */
#include "design_system/surface.hpp"

#include <QChildEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "design_system/accessibility.hpp"
#include "design_system/palette.hpp"

namespace design_system {

void paint_surface_outline(QPainter& painter, const QRectF& rect, double corner_radius, const QColor& foreground) {
  QColor c = foreground;
  // Scales the colour's own alpha, so a translucent foreground gives a fainter outline.
  c.setAlphaF(static_cast<float>(c.alphaF() * surface_outline_opacity));
  QPen pen(c, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Inside the edge: the 1-px pen's centre line lies half a pixel in.
  const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  // The centre line needs a radius half a pixel smaller for the outer edge to match: 8 becomes
  // 7.5, and 0 stays 0.
  const double r = std::max(0.0, corner_radius - 0.5);
  painter.drawRoundedRect(inner, r, r);
  painter.restore();
}

OutlineLayer::OutlineLayer(QWidget* parent, double corner_radius, std::function<std::vector<QRectF>()> outlines)
    : QWidget(parent), radius_(corner_radius), outlines_(std::move(outlines)) {
  // Clicks go to the view underneath, as if the layer were not there.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  hide_from_accessibility(this);
}

void OutlineLayer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setClipRect(rect());
  const QColor fg = primary_foreground(this);
  for (const QRectF& r : outlines_()) paint_surface_outline(p, r, radius_, fg);
}

SurfaceBorder::SurfaceBorder(QWidget* view, double corner_radius, QWidget* parent)
    : QWidget(parent), view_(view), layer_(nullptr) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  // The lambda reads layer_ when painting, by which time the assignment is done.
  layer_ = new OutlineLayer(this, corner_radius, [this] { return std::vector<QRectF>{QRectF(layer_->rect())}; });
  layer_->raise();
}

void SurfaceBorder::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layer_->setGeometry(rect());
  layer_->raise();
}

bool SurfaceBorder::event(QEvent* event) {
  // A new child is stacked on top, so the outline is lifted above it again.
  if (event->type() == QEvent::ChildAdded && layer_ != nullptr) layer_->raise();
  return QWidget::event(event);
}

TableSurface::TableSurface(QWidget* view, QWidget* parent)
    : SurfaceBorder(view, table_surface_corner_radius, parent) {
  // Otherwise the view could fill its square corners over the rounded ones.
  view->setAutoFillBackground(false);
}

void TableSurface::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(palette().color(QPalette::Base));
  p.drawRoundedRect(QRectF(rect()), table_surface_corner_radius, table_surface_corner_radius);
}

SurfaceBorder* app_surface_border(QWidget* view, double corner_radius) {
  // The border has no parent yet, though it has already taken the view as its child; the caller
  // must place or own it.
  return new SurfaceBorder(view, corner_radius);
}

TableSurface* app_table_surface(QWidget* view) {
  return new TableSurface(view);
}

}  // namespace design_system
