/*
 * Turns text styles into fonts based on the application font, with a fixed pixel size and one of
 * two weights.
 */
#include "design_system/text_styles.hpp"

#include <QApplication>

namespace design_system {

int pixel_size(TextStyle style) {
  switch (style) {
    case TextStyle::Title: return 22;
    case TextStyle::Title2: return 17;
    case TextStyle::Title3: return 15;
    case TextStyle::Headline: return 13;
    case TextStyle::Body: return 13;
    case TextStyle::Subheadline: return 11;
    case TextStyle::Footnote: return 10;
    case TextStyle::Caption: return 10;
  }
  return 13;
}

FontWeight default_weight(TextStyle style) {
  // Headline and Body are both 13 pixels, so only the weight separates them.
  return style == TextStyle::Headline ? FontWeight::Bold : FontWeight::Regular;
}

QFont font(TextStyle style) {
  return font(style, default_weight(style));
}

QFont font(TextStyle style, FontWeight weight) {
  // Copied at the time of the call; fonts handed out earlier do not follow a later change.
  QFont f = QApplication::font();
  f.setPixelSize(pixel_size(style));
  f.setWeight(weight == FontWeight::Regular ? QFont::Normal : QFont::Bold);
  return f;
}

}  // namespace design_system
