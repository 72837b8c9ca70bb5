#pragma once
// Focused values: how a window hands values (its menu commands, bindings of
// its menu toggles) to the application's menus, which act on whatever has
// focus.
//
// A value is published by a widget under a typed key, as a value or as an
// explicit absence. A reader looks from QApplication::focusWidget() (the active
// window when nothing in it has focus) up through the parent widgets, so a
// dialog's chain reaches its window, and the nearest publisher wins: an absence
// published by modal content hides what its window publishes under that key.
// Nothing on the chain: no value.
//
//   inline constexpr FocusedValueKey<Binding<bool>> allows_mouse_reporting{"allowsMouseReporting"};
//   publish_focused_value(terminal_view, allows_mouse_reporting, Binding<bool>{get, set});
//   if (auto b = focused_value(allows_mouse_reporting)) b->set(!b->get());
//
// A key is identified by its object: declare each one once, as an inline
// constexpr variable, and always pass it by reference.
//
// Change notices: on_focused_values_change() calls its observers when a value
// is published (unless equal to the one it replaces, for types with ==) or
// removed, when the focus or the active window changes, and, soon after, when
// a publishing widget is destroyed. Observers run on the main thread and may
// read values; they must not publish from inside the notice.
//
// Threads: main thread only (entry points check it and report an issue).

#include <QWidget>

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace design_system {

/// A typed key of a focused value.
template <class T>
class FocusedValueKey {
 public:
  using Value = T;
  explicit constexpr FocusedValueKey(std::string_view name) : name_(name) {}
  FocusedValueKey(const FocusedValueKey&) = delete;
  FocusedValueKey& operator=(const FocusedValueKey&) = delete;
  constexpr std::string_view name() const { return name_; }
  const void* id() const { return this; }

 private:
  std::string_view name_;
};

/// A two-way binding to a value a window owns.
template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(const T&)> set;
};

namespace detail {

using FocusedEquality = bool (*)(const std::any&, const std::any&);

void publish_focused(QWidget* publisher, const void* key, std::any value, FocusedEquality equal);
void remove_focused(QWidget* publisher, const void* key);
/// The nearest published entry (a std::optional<T>) from `start` up; null when none.
const std::any* find_focused(const QWidget* start, const void* key);
/// Where readers start now: the focus widget, else the active window.
QWidget* focus_start();
/// Tells the observers that what they read changed without a publish (an
/// owner forgot its commands, a binding's value changed).
void focused_values_changed();

}  // namespace detail

/// Publishes `value` (or, with nullopt, an explicit absence) under `key` from `publisher`.
template <class T>
void publish_focused_value(QWidget* publisher, const FocusedValueKey<T>& key, std::optional<T> value) {
  detail::FocusedEquality equal = nullptr;
  if constexpr (std::equality_comparable<T>) {
    equal = [](const std::any& a, const std::any& b) {
      return std::any_cast<const std::optional<T>&>(a) == std::any_cast<const std::optional<T>&>(b);
    };
  }
  detail::publish_focused(publisher, key.id(), std::any(std::move(value)), equal);
}

/// Stops publishing under `key` from `publisher` (its ancestors are seen again).
template <class T>
void remove_focused_value(QWidget* publisher, const FocusedValueKey<T>& key) {
  detail::remove_focused(publisher, key.id());
}

/// The value under `key` seen from `start`.
template <class T>
std::optional<T> focused_value_from(const QWidget* start, const FocusedValueKey<T>& key) {
  const std::any* found = detail::find_focused(start, key.id());
  if (found == nullptr) return std::nullopt;
  return std::any_cast<const std::optional<T>&>(*found);
}

/// The value under `key` seen from the focus now.
template <class T>
std::optional<T> focused_value(const FocusedValueKey<T>& key) {
  return focused_value_from(detail::focus_start(), key);
}

/// Ends its observation when destroyed. Movable.
class FocusedValuesObservation {
 public:
  FocusedValuesObservation() = default;
  explicit FocusedValuesObservation(std::uint64_t id) : id_(id) {}
  ~FocusedValuesObservation();
  FocusedValuesObservation(FocusedValuesObservation&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  FocusedValuesObservation& operator=(FocusedValuesObservation&& other) noexcept;
  FocusedValuesObservation(const FocusedValuesObservation&) = delete;
  FocusedValuesObservation& operator=(const FocusedValuesObservation&) = delete;

 private:
  std::uint64_t id_ = 0;
};

/// Calls `observer` after every change that may change what readers see.
[[nodiscard]] FocusedValuesObservation on_focused_values_change(std::function<void()> observer);

}  // namespace design_system
