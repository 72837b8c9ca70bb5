/*
 * Fills a fixed-size window with a Mac symbol, a title, a line of text and a spinner, for moments
 * with nothing else to show. The constructor lays everything out with empty labels, and
 * show_status() then swaps the words and the spinner in place. The close button sits outside the
 * layout and is positioned again on each resize.
 */
#include "ambrel_share_window/status_view.hpp"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "ambrel_share_window/close_button.hpp"
#include "design_system/accessibility.hpp"
#include "design_system/activity_indicator.hpp"
#include "design_system/escaping.hpp"
#include "design_system/mac_symbol.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"

namespace ambrel_share_window {

AmbrelStatusView::AmbrelStatusView(std::optional<std::string> model, std::function<void()> close, QWidget* parent)
    : QWidget(parent) {
  setObjectName("status");
  setFixedSize(kWidth, kHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(40, 40, 40, 40);
  column->setSpacing(12);
  column->addStretch(1);
  auto* symbol = new design_system::SymbolView(
      QString::fromStdString(design_system::mac_symbol(model ? std::optional<std::string_view>(*model) : std::nullopt)),
      56);
  design_system::hide_from_accessibility(symbol);
  column->addWidget(symbol, 0, Qt::AlignHCenter);
  title_ = design_system::plain_text_label({}, design_system::TextStyle::Title2, false);
  title_->setObjectName("status-title");
  title_->setFont(design_system::font(design_system::TextStyle::Title2, design_system::FontWeight::Bold));
  title_->setAlignment(Qt::AlignHCenter);
  column->addWidget(title_);
  text_ = design_system::plain_text_label({}, design_system::TextStyle::Body, true);
  text_->setObjectName("status-text");
  text_->setAlignment(Qt::AlignHCenter);
  column->addWidget(text_);
  auto* spinner = new design_system::ActivityIndicator(design_system::ActivityIndicator::Size::Regular);
  spinner->setObjectName("status-busy");
  spinner_ = spinner;
  column->addWidget(spinner_, 0, Qt::AlignHCenter);
  // With the stretch of 1 above, this splits spare height one to two: of 90 spare pixels, 30 go
  // above and 60 below, so the content sits a little high.
  column->addStretch(2);
  close_ = make_close_button(this);
  QObject::connect(close_, &QToolButton::clicked, this, [close = std::move(close)] {
    // The callback may be empty, and then a click does nothing.
    if (close) close();
  });
}

void AmbrelStatusView::show_status(const QString& title, const QString& text, bool busy) {
  design_system::set_plain_text(title_, title);
  design_system::set_plain_text(text_, text);
  // The spinner has no words of its own, so the title tells a screen reader what is in progress.
  spinner_->setAccessibleName(title);
  spinner_->setVisible(busy);
}

QString AmbrelStatusView::title() const { return title_->text(); }
QString AmbrelStatusView::text() const { return text_->text(); }
// isVisible() would be false until the window itself is shown; isHidden() reflects what
// show_status() last set, even before that.
bool AmbrelStatusView::busy() const { return !spinner_->isHidden(); }

void AmbrelStatusView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_close_button(close_);
}

}  // namespace ambrel_share_window
