#pragma once
// The environment values views adapt to: colour scheme, Reduce Motion and the
// accessibility text size. Each has a system value (what the desktop says; the
// application sets it, see ambrel_app/desktop_appearance.hpp) that a subtree can override
// with a widget property, looked up from the widget through its parents:
//
//   "krColorScheme"        "light" or "dark"
//   "krReduceMotion"       bool
//   "krTextScalingFactor"  double (1.0 = normal)
//
// Use the force_* functions rather than setting the properties by hand: they
// also give the subtree the scheme's palette and tell it about the change.
//
// Widgets that react to a change handle environment_change_event() in event();
// it is sent to a forced subtree, and to every widget on a system change.
//
// Threads: main thread only.

#include <QEvent>

class QWidget;

namespace design_system {

enum class ColorScheme { Light, Dark };

/// From this text-scaling factor on, text is at an accessibility size.
inline constexpr double accessibility_text_scaling_threshold = 1.5;

struct SystemAppearance {
  ColorScheme color_scheme = ColorScheme::Light;
  bool reduce_motion = false;
  double text_scaling_factor = 1.0;
  friend bool operator==(const SystemAppearance&, const SystemAppearance&) = default;
};

/// What the desktop says (light, motion, factor 1 until set).
SystemAppearance system_appearance();
/// Sets the system values; when they changed, sets the application palette of
/// the new scheme and sends environment_change_event() to every widget.
void set_system_appearance(const SystemAppearance& appearance);

ColorScheme color_scheme(const QWidget* widget);
bool reduce_motion(const QWidget* widget);
double text_scaling_factor(const QWidget* widget);
/// text_scaling_factor(widget) >= accessibility_text_scaling_threshold
bool uses_accessibility_text_size(const QWidget* widget);

void force_color_scheme(QWidget* subtree, ColorScheme scheme);
void force_reduce_motion(QWidget* subtree, bool reduce);
void force_text_scaling_factor(QWidget* subtree, double factor);

/// The event type sent when an environment value of a widget may have changed.
QEvent::Type environment_change_event();

}  // namespace design_system
