#pragma once
// Scene menu actions: a window's menu-bar commands as an action set, a record
// of optional command closures (an empty std::function: the command is not
// available now), published to the menus through a focused value.
//
// - An action set lists its command fields in a fixed order:
//   `static std::vector<SceneMenuCommand Set::*> action_key_paths()`.
// - SceneMenuActionOwner holds the window's newest set. The window holds the
//   owner (a shared object); published values hold it strongly, closures made
//   by action() only weakly.
// - SceneMenuActions is the published value: the owner and one availability
//   flag per field. Two values are equal when the owner is the same object and
//   the flags are equal; closures are never compared, so a window that hands
//   in new closures with the same availability publishes an equal value (the
//   menus need not refresh) while its owner already holds the new closures.
// - action(field) is empty when the owner holds no set or the field is empty;
//   otherwise it gives a closure that, when run, runs whatever closure the
//   owner holds in that field at that moment (nothing if the owner has gone or
//   holds nothing).
// - SceneMenuActionsPublisher is what a window attaches to its content, the
//   window widget itself as a rule (so the focus anywhere in the window, and in
//   its dialogs, finds the value): on every update it publishes
//   owner->publish(set), or an absence without a set; when the content is
//   shown again it publishes again; when the content is hidden the owner
//   forgets its set, so every command becomes unavailable.
//
// Threads: main thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "design_system/focused_values.hpp"

namespace design_system {

using SceneMenuCommand = std::function<void()>;

template <class Set>
concept SceneMenuActionSet = requires {
  { Set::action_key_paths() } -> std::same_as<std::vector<SceneMenuCommand Set::*>>;
};

template <SceneMenuActionSet Set>
class SceneMenuActionOwner;

template <SceneMenuActionSet Set>
struct SceneMenuActions {
  std::shared_ptr<SceneMenuActionOwner<Set>> owner;
  std::vector<bool> enabled_actions;

  /// The command in `field` as it is when run; empty when unavailable now.
  SceneMenuCommand action(SceneMenuCommand Set::* field) const;

  friend bool operator==(const SceneMenuActions& a, const SceneMenuActions& b) {
    return a.owner == b.owner && a.enabled_actions == b.enabled_actions;
  }
};

template <SceneMenuActionSet Set>
class SceneMenuActionOwner : public std::enable_shared_from_this<SceneMenuActionOwner<Set>> {
 public:
  static std::shared_ptr<SceneMenuActionOwner> make() {
    return std::shared_ptr<SceneMenuActionOwner>(new SceneMenuActionOwner());
  }

  /// The newest set; absent before the first publish and after clear().
  const std::optional<Set>& actions() const { return actions_; }
  /// Keeps `set` and returns the value to publish.
  SceneMenuActions<Set> publish(Set set) {
    std::vector<bool> flags;
    for (auto field : Set::action_key_paths()) flags.push_back(static_cast<bool>(set.*field));
    actions_ = std::move(set);
    return {this->shared_from_this(), std::move(flags)};
  }
  /// Forgets the set (the window's content has gone).
  void clear() { actions_.reset(); }

 private:
  SceneMenuActionOwner() = default;
  std::optional<Set> actions_;
};

template <SceneMenuActionSet Set>
SceneMenuCommand SceneMenuActions<Set>::action(SceneMenuCommand Set::* field) const {
  if (!owner || !owner->actions() || !((*owner->actions()).*field)) return {};
  return [weak = std::weak_ptr<SceneMenuActionOwner<Set>>(owner), field] {
    auto strong = weak.lock();
    if (!strong || !strong->actions()) return;
    // Copied first: the command may publish a new set, replacing this one.
    SceneMenuCommand command = (*strong->actions()).*field;
    if (command) command();
  };
}

namespace detail {

/// Calls back when its widget is shown or hidden.
class ShowHideWatcher final : public QObject {
 public:
  ShowHideWatcher(QWidget* widget, std::function<void()> shown, std::function<void()> hidden);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> shown_;
  std::function<void()> hidden_;
};

}  // namespace detail

template <SceneMenuActionSet Set>
class SceneMenuActionsPublisher {
 public:
  SceneMenuActionsPublisher(QWidget* content, const FocusedValueKey<SceneMenuActions<Set>>& key)
      : content_(content), key_(&key), owner_(SceneMenuActionOwner<Set>::make()) {
    watcher_ = new detail::ShowHideWatcher(
        content,
        [owner = std::weak_ptr(owner_), last = &last_] {
          if (auto o = owner.lock(); o && *last) {
            o->publish(**last);
            detail::focused_values_changed();
          }
        },
        [owner = std::weak_ptr(owner_)] {
          if (auto o = owner.lock()) {
            o->clear();
            detail::focused_values_changed();
          }
        });
  }
  ~SceneMenuActionsPublisher() { delete watcher_.data(); }
  SceneMenuActionsPublisher(const SceneMenuActionsPublisher&) = delete;
  SceneMenuActionsPublisher& operator=(const SceneMenuActionsPublisher&) = delete;

  /// The window's current commands, handed in whenever they may have changed.
  void update(std::optional<Set> actions) {
    last_ = actions;
    if (actions) {
      publish_focused_value(content_, *key_, std::optional(owner_->publish(std::move(*actions))));
    } else {
      publish_focused_value<SceneMenuActions<Set>>(content_, *key_, std::nullopt);
    }
  }

  const std::shared_ptr<SceneMenuActionOwner<Set>>& owner() const { return owner_; }

 private:
  QWidget* content_;
  const FocusedValueKey<SceneMenuActions<Set>>* key_;
  std::shared_ptr<SceneMenuActionOwner<Set>> owner_;
  std::optional<Set> last_;
  QPointer<detail::ShowHideWatcher> watcher_;
};

}  // namespace design_system
