/*
 * A push button that paints itself as an accent-coloured pill with white text, in two sizes.
 */
#include "design_system/prominent_button.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "design_system/environment.hpp"
#include "design_system/escaping.hpp"
#include "design_system/palette.hpp"
#include "design_system/text_styles.hpp"

namespace design_system {

namespace {

int height_of(ControlSize size) {
  return size == ControlSize::Regular ? 28 : 22;
}

int padding_of(ControlSize size) {
  return size == ControlSize::Regular ? 14 : 10;
}

}  // namespace

ProminentButton::ProminentButton(QString title, ControlSize size, QWidget* parent)
    : QPushButton(parent), title_(std::move(title)), size_(size) {
  // The base class holds the title as converted by menu_text(), while measuring and painting use
  // title_ directly. A later setText() would therefore not change what is drawn.
  setText(menu_text(title_));
  setFont(design_system::font(size == ControlSize::Regular ? TextStyle::Body : TextStyle::Subheadline));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setCursor(Qt::ArrowCursor);
}

QSize ProminentButton::sizeHint() const {
  const double text = QFontMetricsF(font()).horizontalAdvance(title_);
  // Rounded up so that a fraction of a pixel does not cause eliding. A Regular title 80.3 wide
  // gives 81 + 2 * 14 = 109.
  return {static_cast<int>(std::ceil(text)) + 2 * padding_of(size_), height_of(size_)};
}

void ProminentButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = accent(color_scheme(this));
  if (isDown()) fill = fill.darker(120);
  if (!isEnabled()) fill.setAlphaF(0.4f);
  // Keeps the pill at its nominal height, centred, when the widget is given more room: at height
  // 40 a Regular pill is inset by 6 above and below.
  const QRectF r = QRectF(rect()).adjusted(0, (height() - height_of(size_)) / 2.0, 0, -(height() - height_of(size_)) / 2.0);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  if (hasFocus()) {
    QColor ring = fill;
    ring.setAlphaF(0.5f);
    p.setPen(QPen(ring, 2));
    p.setBrush(Qt::NoBrush);
    // A pen 2 wide reaches 1 to each side of its path, so the inset of 1 keeps the ring within the
    // pill.
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), r.height() / 2 - 1, r.height() / 2 - 1);
  }
  p.setPen(Qt::white);
  p.setFont(font());
  const QString shown = QFontMetricsF(font()).elidedText(title_, Qt::ElideRight, r.width() - 2 * padding_of(size_));
  p.drawText(r, Qt::AlignCenter, shown);
}

}  // namespace design_system
