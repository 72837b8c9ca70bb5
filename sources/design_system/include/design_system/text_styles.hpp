#pragma once
// The product's text styles, one table. Sizes are Qt device-independent pixels
// (QFont::setPixelSize), so they follow QT_SCALE_FACTOR and ignore the font DPI.
//
//   title 22, title 2 17, title 3 15, headline 13 bold, body 13,
//   subheadline 11, footnote 10, caption 10
//
// The desktop's fonts (DejaVu) have only book and bold faces, so "semibold"
// draws bold.

#include <QFont>

namespace design_system {

enum class TextStyle { Title, Title2, Title3, Headline, Body, Subheadline, Footnote, Caption };

enum class FontWeight { Regular, Semibold, Bold };

/// The style's size in device-independent pixels.
int pixel_size(TextStyle style);
/// The style's own weight (bold for headline, regular otherwise).
FontWeight default_weight(TextStyle style);

/// The application font family at the style's size and weight.
QFont font(TextStyle style);
QFont font(TextStyle style, FontWeight weight);

/// The family of the braille spinner: the monospaced family has no braille.
inline constexpr const char* spinner_family = "DejaVu Sans";

}  // namespace design_system
