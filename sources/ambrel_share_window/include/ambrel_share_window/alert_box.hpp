#pragma once
// Shows an alert value as a modal message box: the title as its text, the
// message as informative text (both plain text), one button per alert button
// with its role. Escape picks the cancel button; a destructive button is never
// the default; closing the box is a dismissal. The answer goes to `answered`
// once: the chosen button's action, or none for a dismissal or a button
// without one.
//
// AlertPresenter keeps one such box equal to an alert value in state: a new
// value replaces the box on screen (the replaced box answers nothing), and no
// value closes it.
//
// Threads: main thread.

#include <QMessageBox>
#include <QPointer>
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

/// Opens the box (window-modal over `parent`) and returns it; it deletes
/// itself when answered. Setting `*silenced` before the box ends keeps its
/// answer from `answered`.
template <class Action>
QMessageBox* present_alert(QWidget* parent, const feature_store::AlertState<Action>& alert,
                           std::function<void(std::optional<Action>)> answered,
                           std::shared_ptr<bool> silenced = std::make_shared<bool>(false)) {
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
  QObject::connect(box, &QMessageBox::finished, box, [box, actions, answered, silenced](int) {
    if (*silenced) return;
    *silenced = true;
    std::optional<Action> action;
    if (auto it = actions->find(box->clickedButton()); it != actions->end()) action = it->second;
    box->deleteLater();
    answered(std::move(action));
  });
  box->open();
  return box;
}

template <class Action>
class AlertPresenter {
 public:
  using Alert = feature_store::AlertState<Action>;

  AlertPresenter() = default;
  AlertPresenter(const AlertPresenter&) = delete;
  AlertPresenter& operator=(const AlertPresenter&) = delete;
  ~AlertPresenter() { close(); }

  /// Makes the box on screen show `wanted` (none: no box). A box that showed
  /// another value closes without an answer first.
  void show(QWidget* parent, const std::optional<Alert>& wanted,
            const std::function<void(std::optional<Action>)>& answered) {
    if (box_ && wanted == shown_) return;
    if (!box_ && !wanted) return;
    close();
    if (!wanted) return;
    shown_ = wanted;
    silenced_ = std::make_shared<bool>(false);
    box_ = present_alert<Action>(
        parent, *wanted,
        [this, answered](std::optional<Action> action) {
          // Forgotten before the answer goes out: the state it leads to shows no box.
          box_ = nullptr;
          shown_.reset();
          answered(std::move(action));
        },
        silenced_);
  }

  QMessageBox* box() const { return box_; }

 private:
  void close() {
    if (silenced_) *silenced_ = true;
    if (box_) {
      box_->close();
      box_->deleteLater();
    }
    box_ = nullptr;
    shown_.reset();
  }

  QPointer<QMessageBox> box_;
  std::optional<Alert> shown_;
  std::shared_ptr<bool> silenced_;
};

}  // namespace ambrel_share_window
