#pragma once
// Shows an alert value as a modal message box: the title as its text, the
// message as informative text (both plain text), one button per alert button
// with its role. Escape picks the cancel button; a destructive button is never
// the default; closing the box is a dismissal. The answer goes to `answered`
// once: the chosen button's action, or none for a dismissal or a button
// without one.
//
// Threads: main thread.

#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "design_system/escaping.hpp"
#include "feature_store/alert.hpp"

namespace ambrel_share_window {

namespace detail {
QMessageBox* make_alert_box(QWidget* parent, const QString& title, const QString& message);
QMessageBox::ButtonRole role_of(feature_store::ButtonRole role);
}  // namespace detail

/// Opens the box (window-modal over `parent`) and returns it; it deletes itself when answered.
template <class Action>
QMessageBox* present_alert(QWidget* parent, const feature_store::AlertState<Action>& alert,
                           std::function<void(std::optional<Action>)> answered) {
  auto* box = detail::make_alert_box(parent, QString::fromStdString(alert.title), QString::fromStdString(alert.message));
  auto actions = std::make_shared<std::map<QAbstractButton*, std::optional<Action>>>();
  QAbstractButton* cancel = nullptr;
  QPushButton* preferred = nullptr;
  for (const auto& button : alert.buttons) {
    auto* b = box->addButton(design_system::menu_text(QString::fromStdString(button.title)),
                            detail::role_of(button.role));
    (*actions)[b] = button.action;
    if (button.role == feature_store::ButtonRole::Cancel && cancel == nullptr) cancel = b;
    if (button.role == feature_store::ButtonRole::Default && preferred == nullptr) preferred = b;
  }
  if (cancel != nullptr) box->setEscapeButton(cancel);
  if (preferred == nullptr) preferred = qobject_cast<QPushButton*>(cancel);
  if (preferred != nullptr) box->setDefaultButton(preferred);
  auto done = std::make_shared<bool>(false);
  QObject::connect(box, &QMessageBox::finished, box, [box, actions, answered, done](int) {
    if (*done) return;
    *done = true;
    std::optional<Action> action;
    if (auto it = actions->find(box->clickedButton()); it != actions->end()) action = it->second;
    box->deleteLater();
    answered(std::move(action));
  });
  box->open();
  return box;
}

}  // namespace ambrel_share_window
