#pragma once
// Shared vocabulary of the product's windows: the namespaces reserved for
// spacing constants and window identifiers (empty until a window names its
// own), and the size of a desktop-class window with the progress of a live
// resize. Plain values; any thread.

#include <optional>

namespace design_system {

/// Reserved for the product's spacing constants; no members yet.
struct AppSpacing {
  AppSpacing() = delete;
};

/// Reserved for the product's window identifiers; no members yet.
struct WindowID {
  WindowID() = delete;
};

/// Floating-point equality: a size holding NaN never equals itself.
struct DesktopClassWindowSize {
  double height = 0;
  double width = 0;
  friend bool operator==(const DesktopClassWindowSize&, const DesktopClassWindowSize&) = default;
};

/// began, changed or ended, each with a size; equal when phase and size are.
struct DesktopClassWindowResizeEvent {
  enum class Phase { Began, Changed, Ended };
  Phase phase = Phase::Began;
  DesktopClassWindowSize size;

  static DesktopClassWindowResizeEvent began(DesktopClassWindowSize s) { return {Phase::Began, s}; }
  static DesktopClassWindowResizeEvent changed(DesktopClassWindowSize s) { return {Phase::Changed, s}; }
  static DesktopClassWindowResizeEvent ended(DesktopClassWindowSize s) { return {Phase::Ended, s}; }
  friend bool operator==(const DesktopClassWindowResizeEvent&, const DesktopClassWindowResizeEvent&) = default;
};

/// Equal when both sizes are absent or both present and equal, and is_active is.
struct DesktopClassWindowResizeState {
  std::optional<DesktopClassWindowSize> current_size;
  bool is_active = false;
  friend bool operator==(const DesktopClassWindowResizeState&, const DesktopClassWindowResizeState&) = default;
};

}  // namespace design_system
