#include "ambrel_share_window/alert_box.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QSpacerItem>

#include "design_system/escaping.hpp"

namespace ambrel_share_window::detail {

namespace {
// A message box is as narrow as its longest unbroken piece of text: a short
// title over two buttons would wrap the message into a narrow column.
constexpr int kMinimumTextWidth = 300;
}  // namespace

QMessageBox* make_alert_box(QWidget* parent, const QString& title, const QString& message) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("alert");
  box->setIcon(QMessageBox::NoIcon);
  box->setWindowModality(Qt::WindowModal);
  box->setTextFormat(Qt::PlainText);
  design_system::set_plain_text(box, title, message);
  box->setWindowTitle(title);
  if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
  }
  // Added after the text: the box lays itself out anew when its informative text first comes.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    grid->addItem(new QSpacerItem(kMinimumTextWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(),
                  0, 1, grid->columnCount());
  }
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
