/*
 * Defines the colours for the light and dark schemes and builds the full Qt palettes from them.
 * Text colours for custom painting are read from a widget's own palette, so they follow whichever
 * palette is in force there. A small event filter keeps the background of a grouped scroll area in
 * step with the scheme, repainting its viewport when the environment or palette changes.
 */
#include "design_system/palette.hpp"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QWidget>

namespace design_system {

namespace {

QColor white_level(int level) {
  return QColor::fromRgb(level, level, level);
}

}  // namespace

const QColor& AppPalette::grouped_background() {
  static const QColor colour = white_level(245);
  return colour;
}

// Any scheme other than Light gets black.
QColor AppPalette::grouped_background(ColorScheme scheme) {
  return scheme == ColorScheme::Light ? grouped_background() : QColor(Qt::black);
}

QColor AppGraphiteStyle::resolve(ColorScheme scheme) const {
  return white_level(scheme == ColorScheme::Dark ? 142 : 118);
}

QColor AppSecondaryTextStyle::resolve(ColorScheme scheme) const {
  return white_level(scheme == ColorScheme::Light ? 107 : 148);
}

QColor accent(ColorScheme scheme) {
  return scheme == ColorScheme::Light ? QColor(0x0a, 0x64, 0xd6) : QColor(0x3b, 0x8e, 0xf5);
}

QColor system_red() {
  return {0xff, 0x3b, 0x30};
}

// The two-argument setColor() writes a role for every colour group, so the Disabled overrides must
// come after it or they would be overwritten. Roles added here need a counterpart in
// dark_palette().
QPalette light_palette() {
  QPalette p;
  const QColor text(0x1d, 0x1d, 0x1f);
  p.setColor(QPalette::Window, QColor(0xec, 0xec, 0xec));
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor(0xf4, 0xf4, 0xf5));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0xf6, 0xf6, 0xf6));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0xfb, 0xfb, 0xfb));
  p.setColor(QPalette::ToolTipText, text);
  // The text colour at alpha 0x66, which is 102 / 255 = 0.4, so the hint lets the field's
  // background through.
  p.setColor(QPalette::PlaceholderText, QColor(0x1d, 0x1d, 0x1f, 0x66));
  p.setColor(QPalette::Highlight, accent(ColorScheme::Light));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, accent(ColorScheme::Light));
  p.setColor(QPalette::Light, Qt::white);
  p.setColor(QPalette::Midlight, QColor(0xe3, 0xe3, 0xe3));
  p.setColor(QPalette::Mid, QColor(0xb8, 0xb8, 0xb8));
  p.setColor(QPalette::Dark, QColor(0x9e, 0x9e, 0x9e));
  p.setColor(QPalette::Shadow, QColor(0x76, 0x76, 0x76));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f, 0x60));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x1d, 0x1d, 0x1f, 0x60));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f, 0x60));
  return p;
}

QPalette dark_palette() {
  QPalette p;
  const QColor text(0xf5, 0xf5, 0xf7);
  p.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2c));
  // Alternate rows are lighter than Base here, while in the light palette they are darker.
  p.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x34));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0x2c, 0x2c, 0x2e));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0xf5, 0xf5, 0xf7, 0x66));
  p.setColor(QPalette::Highlight, accent(ColorScheme::Dark));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, accent(ColorScheme::Dark));
  p.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4c));
  p.setColor(QPalette::Midlight, QColor(0x3a, 0x3a, 0x3c));
  p.setColor(QPalette::Mid, QColor(0x2a, 0x2a, 0x2c));
  p.setColor(QPalette::Dark, QColor(0x12, 0x12, 0x12));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xf5, 0xf5, 0xf7, 0x60));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xf5, 0xf5, 0xf7, 0x60));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xf5, 0xf5, 0xf7, 0x60));
  return p;
}

QPalette palette_for(ColorScheme scheme) {
  return scheme == ColorScheme::Dark ? dark_palette() : light_palette();
}

// Multiplies the palette colour's own alpha instead of replacing it: a text colour at 0.8 with
// alpha 0.5 comes out at 0.4. The colour is a snapshot, so callers must ask again after a palette
// change.
QColor primary_foreground(const QWidget* widget, double alpha) {
  QColor c = widget->palette().color(QPalette::WindowText);
  c.setAlphaF(static_cast<float>(c.alphaF() * alpha));
  return c;
}

QColor secondary_foreground(const QWidget* widget) {
  return primary_foreground(widget, 0.5);
}

namespace {

// Belongs to the scroll area as its child and lives as long as it does. It watches the area
// itself, not the viewport whose palette it writes.
class GroupedBackground final : public QObject {
 public:
  explicit GroupedBackground(QAbstractScrollArea* area) : QObject(area), area_(area) {
    area->installEventFilter(this);
    apply();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == area_ && (event->type() == environment_change_event() || event->type() == QEvent::PaletteChange)) {
      // Ignores changes to the area that arrive while apply() is still running, which could
      // otherwise make it call itself again.
      if (!applying_) apply();
    }
    return false;
  }

 private:
  void apply() {
    applying_ = true;
    // Starts from the viewport's current palette so that only the Window role changes.
    QPalette p = area_->viewport()->palette();
    p.setColor(QPalette::Window, AppPalette::grouped_background(color_scheme(area_)));
    area_->viewport()->setPalette(p);
    area_->viewport()->setAutoFillBackground(true);
    if (auto* scroll = dynamic_cast<QAbstractScrollArea*>(area_)) {
      // The scrolled content draws no background of its own.
      for (QWidget* child : scroll->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->setAutoFillBackground(false);
      }
    }
    applying_ = false;
  }

  QAbstractScrollArea* area_;
  bool applying_ = false;
};

}  // namespace

// Each call installs another filter on the area, so one call per area is enough.
void apply_grouped_background(QAbstractScrollArea* area) {
  new GroupedBackground(area);
}

}  // namespace design_system
