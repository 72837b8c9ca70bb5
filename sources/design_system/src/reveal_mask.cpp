/*
 * Fades painted content through a radial gradient that is opaque around the centre and clear at
 * its rim. The effect takes its source as a pixmap, scales the pixmap's alpha by the gradient and
 * draws the result.
 */
#include "design_system/reveal_mask.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace design_system {

double reveal_mask_radius(double reveal, QSizeF size) {
  const double half_diagonal = std::hypot(size.width(), size.height()) / 2.0;
  // For a 300 by 400 area the half diagonal is 250, so a reveal of 1 gives 312.5. The floor of 1
  // keeps the radius at 1.25 when reveal or size is zero.
  return std::max(reveal * half_diagonal, 1.0) * 1.25;
}

QRadialGradient reveal_mask_gradient(double reveal, const QRectF& area) {
  QRadialGradient gradient(area.center(), reveal_mask_radius(reveal, area.size()));
  gradient.setColorAt(0.0, Qt::black);
  gradient.setColorAt(reveal_mask_solid_stop, Qt::black);
  gradient.setColorAt(1.0, Qt::transparent);
  gradient.setSpread(QGradient::PadSpread);
  return gradient;
}

void apply_reveal_mask(QPainter& painter, const QRectF& area, double reveal) {
  painter.save();
  // DestinationIn keeps the pixels already there, multiplied by the gradient's alpha; its black
  // never shows.
  painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  painter.fillRect(area, reveal_mask_gradient(reveal, area));
  painter.restore();
}

RevealMaskEffect::RevealMaskEffect(double reveal, QObject* parent) : QGraphicsEffect(parent), reveal_(reveal) {}

void RevealMaskEffect::set_reveal(double reveal) {
  if (reveal == reveal_) return;
  reveal_ = reveal;
  update();
}

void RevealMaskEffect::draw(QPainter* painter) {
  QPoint offset;
  QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
  if (source.isNull()) return;
  const qreal ratio = source.devicePixelRatio();
  const QRectF area(QPointF(0, 0), QSizeF(source.size()) / ratio);
  {
    // The inner scope ends this painter before the pixmap is drawn.
    QPainter mask(&source);
    apply_reveal_mask(mask, area, reveal_);
  }
  painter->drawPixmap(offset, source);
}

}  // namespace design_system
