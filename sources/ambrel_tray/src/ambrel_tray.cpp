/*
 * Rebuilds the tray's menu, icon and tooltip from the store's state and turns clicks into store
 * actions or calls of the two callbacks. A state change calls render directly. A change of the
 * shared values is first posted to the menu's thread and sent to the store as SharedValuesChanged,
 * so it reaches the menu only through the store.
 */
#include "ambrel_tray/ambrel_tray.hpp"

#include <QAction>
#include <QCursor>
#include <QMetaObject>

#include "design_system/escaping.hpp"
#include "design_system/symbols.hpp"

namespace ambrel_tray {

using ambrel_menu_feature::AmbrelMenuFeature;
using ambrel_menu_feature::MenuItem;

AmbrelTray::AmbrelTray(MenuStore& store, std::function<void()> open_share_window, std::function<void()> quit)
    : store_(store),
      open_share_window_(std::move(open_share_window)),
      quit_(std::move(quit)),
      menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName("ambrel-menu");
  icon_.setContextMenu(menu_.get());
  QObject::connect(&icon_, &QSystemTrayIcon::activated, menu_.get(), [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  observation_ = store_.observe([this](const AmbrelMenuFeature::State&) { render(); });
  // The hosting service writes the shared values from its own threads: the
  // store reads them again on the main thread.
  stop_values_ = store_.state().values->observe([alive = std::weak_ptr<bool>(alive_), this] {
    // Queued even when the write comes from the main thread, so the store is not entered in the
    // middle of that write. Qt drops the call if menu_ is destroyed first.
    QMetaObject::invokeMethod(
        menu_.get(),
        [alive, this] {
          if (alive.lock()) store_.send(AmbrelMenuFeature::SharedValuesChanged{});
        },
        Qt::QueuedConnection);
  });
  render();
}

// With alive_ gone, a call still in the queue leaves the store alone. stop_values_ runs in the
// body, while menu_, which the observer posts to, still exists.
AmbrelTray::~AmbrelTray() {
  alive_.reset();
  if (stop_values_) stop_values_();
}

void AmbrelTray::render() {
  const auto& state = store_.state();
  // Deletes the old actions with their connections, so a pointer taken from menu().actions() does
  // not survive a render.
  menu_->clear();
  for (const auto& item : ambrel_menu_feature::menu_items(state)) {
    if (item.kind == MenuItem::Kind::Divider) {
      menu_->addSeparator();
      continue;
    }
    QString title = QString::fromStdString(item.title);
    if (!item.person.empty()) {
      // A session row carries a person's name: isolated, so it cannot reorder the service after it.
      const QString person = QString::fromStdString(item.person);
      // The title must begin with the person's name unchanged: in "Ann · Screen Sharing" the name
      // is 3 units long, and mid(3) keeps " · Screen Sharing".
      title = design_system::isolate(person) + title.mid(person.size());
    }
    auto* action = menu_->addAction(design_system::menu_text(title));
    action->setEnabled(item.enabled);
    if (item.kind == MenuItem::Kind::Toggle) {
      action->setCheckable(true);
      action->setChecked(item.checked);
      // Qt emits triggered on a click but not on setChecked, so showing the state sends nothing
      // back to the store.
      QObject::connect(action, &QAction::triggered, menu_.get(),
                       [this](bool on) { store_.send(AmbrelMenuFeature::ReachSwitchToggled{on}); });
    } else if (item.title == ambrel_menu_feature::kShareWindowTitle) {
      // This row and the quit row are recognized by title alone, so a row titled otherwise gets no
      // handler.
      QObject::connect(action, &QAction::triggered, menu_.get(), [this] {
        if (open_share_window_) open_share_window_();
      });
    } else if (item.title == ambrel_menu_feature::kQuitTitle) {
      QObject::connect(action, &QAction::triggered, menu_.get(), [this] {
        if (quit_) quit_();
      });
    }
  }
  const auto label = ambrel_menu_feature::menu_label(state);
  if (label.symbol != symbol_) {
    symbol_ = label.symbol;
    icon_.setIcon(design_system::symbol_icon(QString::fromStdString(label.symbol), menu_->palette().color(QPalette::WindowText)));
  }
  icon_.setToolTip(QString::fromStdString(label.accessibility_label));
  // Without a tray the launch says so once and opens the share window in its place (app_delegate.hpp).
  icon_.setVisible(state.showsMenuBarItem());
}

}  // namespace ambrel_tray

template class feature_store::Store<ambrel_menu_feature::AmbrelMenuFeature::State,
                                    ambrel_menu_feature::AmbrelMenuFeature::Action>;
