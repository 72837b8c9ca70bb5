#include "ambrel_share_window/share_chooser.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "ambrel_invites_feature/mail_link.hpp"
#include "design_system/accessibility.hpp"
#include "design_system/escaping.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"

namespace ambrel_share_window {

ShareChooser::ShareChooser(QString url, QString title, QString symbol, QWidget* parent)
    : QFrame(parent, Qt::Popup), url_(std::move(url)), title_(std::move(title)) {
  setObjectName("share-chooser");
  setAttribute(Qt::WA_DeleteOnClose);
  setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* header = new QHBoxLayout;
  auto* icon = new design_system::SymbolView(symbol, 32);
  design_system::hide_from_accessibility(icon);
  header->addWidget(icon);
  auto* label = new QLabel;
  design_system::set_plain_text(label, title_);
  label->setFont(design_system::font(design_system::TextStyle::Headline));
  header->addWidget(label, 1);
  column->addLayout(header);
  copy_ = new QPushButton(design_system::menu_text(u"Copy Link"), this);
  copy_->setObjectName("copy-link");
  copy_->setAccessibleName("Copy Link");
  mail_ = new QPushButton(design_system::menu_text(u"E-mail"), this);
  mail_->setObjectName("e-mail");
  mail_->setAccessibleName("E-mail");
  column->addWidget(copy_);
  column->addWidget(mail_);
  connect(copy_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(url_);
    end(true);
  });
  connect(mail_, &QPushButton::clicked, this, [this] {
    const auto link = ambrel_invites_feature::mail_link(title_.toStdString(), url_.toStdString());
    QDesktopServices::openUrl(QUrl(QString::fromStdString(link), QUrl::StrictMode));
    end(true);
  });
}

ShareChooser::~ShareChooser() { end(false); }

void ShareChooser::popup(const QPoint& global) {
  adjustSize();
  move(global);
  show();
  copy_->setFocus();
}

void ShareChooser::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  // Escape and a click outside close a popup by hiding it: not sent.
  end(false);
  close();
}

void ShareChooser::end(bool sent) {
  if (ended_) return;
  ended_ = true;
  auto callback = std::move(on_end_);
  if (sent) hide();
  if (callback) callback(sent);
}

}  // namespace ambrel_share_window
