#pragma once
// The product's colours that are not the platform's: the grouped background,
// graphite and secondary-text greys (exact white levels), the light and dark
// palettes with the accent that stands in for the control tint, and the
// hierarchical "secondary" foreground. Each colour depends only on the colour
// scheme it is drawn in (environment.hpp).
//
// Threads: main thread for everything that takes a widget; the scheme-only
// functions are pure.

#include <QColor>
#include <QPalette>

#include "design_system/environment.hpp"

class QAbstractScrollArea;
class QWidget;

namespace design_system {

struct AppPalette {
  AppPalette() = delete;
  /// White 245/255, made once on first use and the same object ever after.
  static const QColor& grouped_background();
  /// Light: grouped_background(); dark: black.
  static QColor grouped_background(ColorScheme scheme);
};

/// Graphite grey: white 118/255 in light, 142/255 in dark.
struct AppGraphiteStyle {
  QColor resolve(ColorScheme scheme) const;
  QColor resolve(const QWidget* widget) const { return resolve(color_scheme(widget)); }
};

/// Secondary-text grey: white 107/255 in light, 148/255 in dark.
struct AppSecondaryTextStyle {
  QColor resolve(ColorScheme scheme) const;
  QColor resolve(const QWidget* widget) const { return resolve(color_scheme(widget)); }
};

/// Our palettes for the Fusion style (window, base, text, accent, …).
QPalette light_palette();
QPalette dark_palette();
QPalette palette_for(ColorScheme scheme);
/// The accent of each scheme (the palette's Highlight and Link roles).
QColor accent(ColorScheme scheme);

/// The red of critical states (one value in both schemes).
QColor system_red();

/// The "secondary" hierarchical foreground: the widget's text colour at alpha 0.5.
QColor secondary_foreground(const QWidget* widget);
/// The primary foreground at opacity `alpha` (outlines, separators).
QColor primary_foreground(const QWidget* widget, double alpha = 1.0);

/// The control tint: returns `view` unchanged; it sets no tint and changes nothing.
template <class W>
W* app_control_tint(W* view) {
  return view;
}

/// Paints a scroll area's background in AppPalette::grouped_background of its
/// scheme (the scroll content's own background hidden), following scheme changes.
void apply_grouped_background(QAbstractScrollArea* area);

}  // namespace design_system
