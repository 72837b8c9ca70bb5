#pragma once
// Alerts as values in a feature's state: what the alert says and which action
// each button sends. A view shows the value and answers with a
// PresentationAction: the button's action, or a dismissal (a button without an
// action, Escape, the window closed). The feature removes the alert from its
// state once it has handled that answer.

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace feature_store {

enum class ButtonRole {
  Default,      ///< an ordinary choice
  Cancel,       ///< the choice that leaves everything as it was (Escape picks it)
  Destructive,  ///< a choice that removes something; never the default button
};

template <class Action>
struct AlertButton {
  std::string title;
  ButtonRole role = ButtonRole::Default;
  std::optional<Action> action;  ///< none: the button only ends the alert
  friend bool operator==(const AlertButton&, const AlertButton&) = default;
};

template <class Action>
struct AlertState {
  std::string title;
  std::string message;
  std::vector<AlertButton<Action>> buttons;
  friend bool operator==(const AlertState&, const AlertState&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AlertState& a) {
    return os << "Alert(\"" << a.title << "\")";
  }
};

/// How a presented alert (or other destination) ended.
template <class Action>
struct PresentationAction {
  std::optional<Action> presented;  ///< none: dismissed

  static PresentationAction dismiss() { return {}; }
  static PresentationAction with(Action a) { return PresentationAction{std::move(a)}; }
  bool is_dismiss() const noexcept { return !presented.has_value(); }
  friend bool operator==(const PresentationAction&, const PresentationAction&) = default;
};

}  // namespace feature_store
