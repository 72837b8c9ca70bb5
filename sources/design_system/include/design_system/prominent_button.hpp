#pragma once
// ProminentButton: the bordered-prominent button in a capsule: the accent fill
// with white text (darker while pressed, faded while disabled). Two control
// sizes: regular (body text, 28 high) and small (subheadline text, 22 high).
// The title is shown verbatim ('&' makes no mnemonic).
//
// Threads: main thread.

#include <QPushButton>
#include <QString>

namespace design_system {

enum class ControlSize { Regular, Small };

class ProminentButton : public QPushButton {
 public:
  ProminentButton(QString title, ControlSize size, QWidget* parent = nullptr);
  const QString& title() const { return title_; }
  ControlSize control_size() const { return size_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
  ControlSize size_;
};

}  // namespace design_system
