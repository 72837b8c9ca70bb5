#include "ambrel_share_window/alert_box.hpp"

#include "design_system/escaping.hpp"

namespace ambrel_share_window::detail {

QMessageBox* make_alert_box(QWidget* parent, const QString& title, const QString& message) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("alert");
  box->setIcon(QMessageBox::NoIcon);
  box->setWindowModality(Qt::WindowModal);
  box->setTextFormat(Qt::PlainText);
  design_system::set_plain_text(box, title, message);
  box->setWindowTitle(title);
  return box;
}

QMessageBox::ButtonRole role_of(feature_store::ButtonRole role) {
  switch (role) {
    case feature_store::ButtonRole::Cancel:
      return QMessageBox::RejectRole;
    case feature_store::ButtonRole::Destructive:
      return QMessageBox::DestructiveRole;
    case feature_store::ButtonRole::Default:
      break;
  }
  return QMessageBox::AcceptRole;
}

}  // namespace ambrel_share_window::detail
