#include "design_system/text_styles.hpp"

#include <QApplication>

namespace design_system {

int pixel_size(TextStyle style) {
  switch (style) {
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::body: return 13;
    case TextStyle::subheadline: return 11;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
  }
  return 13;
}

FontWeight default_weight(TextStyle style) {
  return style == TextStyle::headline ? FontWeight::bold : FontWeight::regular;
}

QFont font(TextStyle style) {
  return font(style, default_weight(style));
}

QFont font(TextStyle style, FontWeight weight) {
  QFont f = QApplication::font();
  f.setPixelSize(pixel_size(style));
  f.setWeight(weight == FontWeight::regular ? QFont::Normal : QFont::Bold);
  return f;
}

}  // namespace design_system
