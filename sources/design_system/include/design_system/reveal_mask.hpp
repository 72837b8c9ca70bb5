#pragma once
// The reveal mask: an opaque disc with a soft edge, centred in an area, that
// uncovers a view from its centre outwards as `reveal` goes from 0 to 1.
//
// For an area w × h: R = max(reveal × hypot(w, h) / 2, 1) × 1.25, and a radial
// gradient from the centre to R: opaque at 0, opaque at 0.62, clear at 1 and
// clear beyond. At reveal 1 the corners lie at 0.8 R, inside the soft edge, so
// they stay partly transparent.
//
// apply_reveal_mask keeps what a painter has drawn only where the disc is
// (CompositionMode_DestinationIn); RevealMaskEffect does so for a whole widget.
// Animate by setting `reveal` on each frame.
//
// Threads: the functions any thread (painting on images); the effect on the
// main thread.

#include <QGraphicsEffect>
#include <QRadialGradient>
#include <QRectF>

class QPainter;

namespace design_system {

inline constexpr double reveal_mask_solid_stop = 0.62;

/// R for an area of `size`.
double reveal_mask_radius(double reveal, QSizeF size);
/// The gradient over `area`: black to 0.62 R, then fading to transparent at R.
QRadialGradient reveal_mask_gradient(double reveal, const QRectF& area);
/// Multiplies the alpha of what `painter` has drawn in `area` by the mask's.
void apply_reveal_mask(QPainter& painter, const QRectF& area, double reveal);

/// Masks the widget it is set on (QWidget::setGraphicsEffect).
class RevealMaskEffect final : public QGraphicsEffect {
 public:
  explicit RevealMaskEffect(double reveal = 0.0, QObject* parent = nullptr);
  double reveal() const { return reveal_; }
  void set_reveal(double reveal);

 protected:
  void draw(QPainter* painter) override;

 private:
  double reveal_;
};

}  // namespace design_system
