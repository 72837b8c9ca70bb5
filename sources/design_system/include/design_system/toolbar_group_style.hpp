#pragma once
// RemoteDesktopToolbarGroupStyle: the look of a group of icon buttons in the
// remote-desktop window's toolbar. The group's tool buttons show their icons
// only, at 17 px in a 17 px system font, without a bezel; the group is 30 high;
// the whole sits 3 px inside a capsule of our glass (glass_material.hpp).
//
// Threads: main thread.

#include <QWidget>

namespace design_system {

class RemoteDesktopToolbarGroup : public QWidget {
 public:
  static constexpr int group_height = 30;
  static constexpr int inset = 3;
  static constexpr int icon_side = 17;

  /// Styles `group`'s tool buttons and wraps it (it becomes a child).
  explicit RemoteDesktopToolbarGroup(QWidget* group, QWidget* parent = nullptr);
  QWidget* group() const { return group_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* group_;
};

/// The style applied to `group`: returns its wrapper.
RemoteDesktopToolbarGroup* remote_desktop_toolbar_group_style(QWidget* group);

}  // namespace design_system
