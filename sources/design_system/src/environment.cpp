/*
 * Answers which colour scheme, motion setting and text scale apply at a widget: a dynamic property
 * on the widget or its nearest ancestor wins, and one shared SystemAppearance fills in when none
 * is set. The force functions write such a property on a subtree's root, while
 * set_system_appearance replaces the shared values. Both then send the environment change event,
 * so that widgets read their values again. Changes are refused off the main thread; the getters
 * make no such check.
 */
#include "design_system/environment.hpp"

#include <QApplication>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <vector>

#include "design_system/palette.hpp"
#include "ui_runtime/main_thread.hpp"

namespace design_system {

namespace {

SystemAppearance& system_values() {
  static SystemAppearance values;
  return values;
}

// The nearest value of `name` on the widget or an ancestor.
QVariant lookup(const QWidget* widget, const char* name) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    // An unset property gives an invalid QVariant, so a stored false or 0.0 still counts as a
    // value and ends the climb.
    QVariant v = w->property(name);
    if (v.isValid()) return v;
  }
  return {};
}

void notify_subtree(QWidget* subtree) {
  // A widget may rebuild its content when told (deleting children listed
  // here): the list is of guarded pointers, and those gone are skipped.
  QPointer<QWidget> root(subtree);
  std::vector<QPointer<QWidget>> children;
  for (QWidget* child : subtree->findChildren<QWidget*>()) children.emplace_back(child);
  QEvent event(environment_change_event());
  // Sent rather than posted: the handlers have run by the time this returns.
  QApplication::sendEvent(subtree, &event);
  for (const auto& child : children) {
    if (!child) continue;
    QEvent e(environment_change_event());
    QApplication::sendEvent(child, &e);
  }
  if (root) root->update();
}

}  // namespace

QEvent::Type environment_change_event() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

SystemAppearance system_appearance() {
  return system_values();
}

void set_system_appearance(const SystemAppearance& appearance) {
  if (!ui_runtime::check_main_thread("set_system_appearance")) return;
  // Equal values stop here, so a repeated report causes no events or repaints.
  if (system_values() == appearance) return;
  const bool scheme_changed = system_values().color_scheme != appearance.color_scheme;
  // Stored before the palette and the events go out, because handlers read the new values through
  // the getters.
  system_values() = appearance;
  if (scheme_changed) QApplication::setPalette(palette_for(appearance.color_scheme));
  for (QWidget* top : QApplication::topLevelWidgets()) notify_subtree(top);
}

ColorScheme color_scheme(const QWidget* widget) {
  const QVariant v = lookup(widget, "krColorScheme");
  // A set property that is not exactly "dark" means light; the system value is not consulted.
  if (v.isValid()) return v.toString() == QLatin1String("dark") ? ColorScheme::Dark : ColorScheme::Light;
  return system_values().color_scheme;
}

bool reduce_motion(const QWidget* widget) {
  const QVariant v = lookup(widget, "krReduceMotion");
  return v.isValid() ? v.toBool() : system_values().reduce_motion;
}

double text_scaling_factor(const QWidget* widget) {
  const QVariant v = lookup(widget, "krTextScalingFactor");
  return v.isValid() ? v.toDouble() : system_values().text_scaling_factor;
}

bool uses_accessibility_text_size(const QWidget* widget) {
  return text_scaling_factor(widget) >= accessibility_text_scaling_threshold;
}

void force_color_scheme(QWidget* subtree, ColorScheme scheme) {
  if (!ui_runtime::check_main_thread("force_color_scheme")) return;
  subtree->setProperty("krColorScheme", scheme == ColorScheme::Dark ? QStringLiteral("dark") : QStringLiteral("light"));
  // The property answers color_scheme(), while the palette serves code that paints from palette
  // roles, so the two change together.
  subtree->setPalette(palette_for(scheme));
  notify_subtree(subtree);
}

void force_reduce_motion(QWidget* subtree, bool reduce) {
  if (!ui_runtime::check_main_thread("force_reduce_motion")) return;
  subtree->setProperty("krReduceMotion", reduce);
  notify_subtree(subtree);
}

void force_text_scaling_factor(QWidget* subtree, double factor) {
  if (!ui_runtime::check_main_thread("force_text_scaling_factor")) return;
  subtree->setProperty("krTextScalingFactor", factor);
  notify_subtree(subtree);
}

}  // namespace design_system
