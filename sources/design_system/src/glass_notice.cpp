/*
 * Builds a notice card: a row with an optional indicator, a title and an optional detail, beside
 * an optional accessory, on painted glass. With an open action the row is itself a button, and the
 * card watches it through an event filter to paint the hover and press tint. The inherited text
 * size sets the line limits and the corner radius, and is read again on an environment change or
 * under a new parent. Height follows width, so a change of text is reported through
 * geometry_changed(). A round dismiss button is defined here as well.
 */
#include "design_system/glass_notice.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "design_system/accessibility.hpp"
#include "design_system/activity_indicator.hpp"
#include "design_system/clamped_text.hpp"
#include "design_system/environment.hpp"
#include "design_system/geometry_change.hpp"
#include "design_system/glass_material.hpp"
#include "design_system/palette.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"

namespace design_system {

namespace {

constexpr int indicator_side = 18;
constexpr int dismiss_side = 28;
constexpr int dismiss_symbol_side = 11;

// An identifier "sync" with "-title" gives "sync-title"; without an identifier the part gets an
// empty object name.
QString suffixed(const std::optional<QString>& identifier, const char* suffix) {
  return identifier ? *identifier + QLatin1String(suffix) : QString();
}

// A determinate ring: a faint track and an arc in the accent from twelve o'clock.
class FractionRing final : public QWidget {
 public:
  // Clamped once here, so that the arc and the accessible percentage agree: 1.4 reads as 100%, and
  // 0.256 as 26%.
  FractionRing(double value, QWidget* parent) : QWidget(parent), value_(std::clamp(value, 0.0, 1.0)) {
    setFixedSize(indicator_side, indicator_side);
    make_accessibility_element(this, AccessibleChildren::Ignore,
                               QStringLiteral("%1%").arg(std::lround(value_ * 100)));
  }
  double value() const { return value_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen reaches 1.25 beyond the ellipse's line, so the inset keeps the ring from being cut
    // off at the widget's edge.
    const QRectF ring = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
    p.setPen(QPen(primary_foreground(this, 0.15), 2.5));
    p.drawEllipse(ring);
    QPen arc(accent(color_scheme(this)), 2.5);
    arc.setCapStyle(Qt::RoundCap);
    p.setPen(arc);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock: 90 * 16
    // starts at the top, and the negative span runs clockwise, -1440 for a quarter. Zero is left
    // out because the round cap could still leave a dot.
    if (value_ > 0) p.drawArc(ring, 90 * 16, -static_cast<int>(std::lround(value_ * 360 * 16)));
  }

 private:
  double value_;
};

// A symbol in its tint, or in the secondary foreground of wherever it is.
class NoticeSymbol final : public QWidget {
 public:
  NoticeSymbol(QString name, std::optional<QColor> tint, QWidget* parent)
      : QWidget(parent), name_(std::move(name)), tint_(std::move(tint)) {
    setFixedSize(indicator_side, indicator_side);
    hide_from_accessibility(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QColor c = tint_ ? *tint_ : secondary_foreground(this);
    // Rendered for the screen's pixel ratio, so that it stays sharp on high-density displays.
    p.drawImage(QPointF(0, 0), render_symbol(name_, indicator_side, c, devicePixelRatioF()));
  }
  bool event(QEvent* event) override {
    // The constructor's call was made under the old parent, so it is repeated under the new one.
    if (event->type() == QEvent::ParentChange) hide_from_accessibility(this);
    return QWidget::event(event);
  }

 private:
  QString name_;
  std::optional<QColor> tint_;
};

// The card's content as one button: it draws nothing itself (the card tints
// its glass) and takes clicks over its whole rectangle.
class ContentButton final : public QAbstractButton {
 public:
  explicit ContentButton(QWidget* parent) : QAbstractButton(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  // The size comes from the layout, which is put on the button after construction; until then the
  // hint is invalid.
  QSize sizeHint() const override { return layout() != nullptr ? layout()->sizeHint() : QSize(); }
  QSize minimumSizeHint() const override { return layout() != nullptr ? layout()->minimumSize() : QSize(); }

 protected:
  // Pure virtual in QAbstractButton, so it has to be defined even though nothing is drawn.
  void paintEvent(QPaintEvent*) override {}
};

// Chooses the widget by the variant's type at compile time. A kind that is neither a fraction nor
// a symbol becomes the activity indicator, so a newly added kind would land there without a
// compile error.
QWidget* make_indicator(const GlassNoticeIndicator& indicator, QWidget* parent) {
  return std::visit(
      [parent](const auto& kind) -> QWidget* {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GlassNoticeIndicator::Fraction>) {
          return new FractionRing(kind.value, parent);
        } else if constexpr (std::is_same_v<Kind, GlassNoticeIndicator::Symbol>) {
          return new NoticeSymbol(kind.name, kind.tint, parent);
        } else {
          return new ActivityIndicator(ActivityIndicator::Size::Compact, parent);
        }
      },
      indicator.kind);
}

}  // namespace

GlassNotice::GlassNotice(GlassNoticeContent content, QWidget* accessory, QWidget* parent)
    : QWidget(parent), content_(std::move(content)), accessory_(accessory) {
  setMaximumWidth(glass_notice_max_width);
  // Preferred, not Fixed: a fixed height would be capped at the size hint's
  // height; layouts give it its height for the width it gets (a layout with
  // room to spare gives that to its stretch, or aligns the notice).
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  auto* card = new QHBoxLayout(this);
  card->setContentsMargins(14, 9, 12, 9);
  card->setSpacing(12);

  if (content_.open) {
    auto* button = new ContentButton(this);
    button->setAccessibleName(content_.title);
    connect(button, &QAbstractButton::clicked, this, [this] {
      // Read from content_ at the moment of the click, not copied into the connection.
      if (content_.open) content_.open();
    });
    button->installEventFilter(this);
    button_ = button;
    row_ = button;
  } else {
    row_ = new QWidget(this);
    row_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  auto* row = new QHBoxLayout(row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  if (content_.indicator) {
    indicator_ = make_indicator(*content_.indicator, row_);
    row->addWidget(indicator_, 0, Qt::AlignVCenter);
  }
  column_ = new QWidget(row_);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  title_ = new ClampedText(content_.title, design_system::font(TextStyle::Subheadline, FontWeight::Semibold), 1,
                           TextTruncation::Middle, column_);
  title_->setObjectName(suffixed(content_.identifier, "-title"));
  column->addWidget(title_);
  if (content_.detail) add_detail(*content_.detail);
  row->addWidget(column_, 1, Qt::AlignVCenter);

  card->addWidget(row_, 1);
  if (accessory_ != nullptr) {
    // From here the card owns the accessory and deletes it with itself.
    accessory_->setParent(this);
    card->addWidget(accessory_, 0, Qt::AlignVCenter);
  }
  // Comes last because it needs the title and any detail in place; the line limits given above
  // suit only the normal text size.
  follow_text_size();
}

// Expects column_ to exist and detail_ to be null, since it overwrites the pointer; the
// constructor and set_detail() both call it in that state.
void GlassNotice::add_detail(const QString& text) {
  detail_ = new ClampedText(text, design_system::font(TextStyle::Caption), 2, TextTruncation::Tail, column_);
  detail_->set_foreground(TextForeground::Secondary);
  detail_->setObjectName(suffixed(content_.identifier, "-message"));
  column_->layout()->addWidget(detail_);
}

// Either radius is limited by paint_glass() to half the card's shorter side.
double GlassNotice::corner_radius() const {
  return uses_accessibility_text_size(this) ? glass_notice_accessibility_radius : capsule_corner_radius;
}

void GlassNotice::set_detail(std::optional<QString> detail) {
  content_.detail = std::move(detail);
  if (!content_.detail) {
    if (detail_ != nullptr) {
      // Deleted at once rather than later, so the column's layout has dropped it before
      // geometry_changed() asks for a new measurement.
      delete detail_;
      detail_ = nullptr;
    }
  } else if (detail_ == nullptr) {
    add_detail(*content_.detail);
    // A new label starts with two lines; this raises the limit to four at accessibility text
    // sizes.
    follow_text_size();
  } else {
    // Keeps the existing label and its line limit, and only fades the text over.
    detail_->cross_fade_to(*content_.detail);
  }
  geometry_changed(this);
}

void GlassNotice::follow_text_size() {
  const bool large = uses_accessibility_text_size(this);
  title_->set_max_lines(large ? 3 : 1);
  if (detail_ != nullptr) detail_->set_max_lines(large ? 4 : 2);
  geometry_changed(this);
  update();
}

QSize GlassNotice::sizeHint() const {
  return {glass_notice_max_width, heightForWidth(glass_notice_max_width)};
}

int GlassNotice::heightForWidth(int width) const {
  // An offer wider than the maximum is measured at the maximum, because the card does not grow
  // past it and its text wraps there.
  return layout()->totalHeightForWidth(std::min(width, glass_notice_max_width));
}

bool GlassNotice::event(QEvent* event) {
  // The text size is inherited: a new parent may bring another one.
  if (event->type() == environment_change_event() || event->type() == QEvent::ParentChange) follow_text_size();
  return QWidget::event(event);
}

bool GlassNotice::eventFilter(QObject* watched, QEvent* event) {
  // The tint belongs to the card, not the button, so the card has to repaint when the pointer
  // enters, leaves, presses or releases.
  if (watched == button_) {
    switch (event->type()) {
      case QEvent::Enter:
      case QEvent::Leave:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
        // Only schedules the paint: the filter runs before the button handles the event, and by
        // the time of painting isDown() and underMouse() are up to date.
        update();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void GlassNotice::paintEvent(QPaintEvent*) {
  QPainter p(this);
  GlassInteraction interaction = GlassInteraction::None;
  if (button_ != nullptr) {
    // Tested first, since the pointer is normally still over the button during a press.
    if (button_->isDown()) {
      interaction = GlassInteraction::Pressed;
    } else if (button_->underMouse()) {
      interaction = GlassInteraction::Hovered;
    }
  }
  paint_glass(p, QRectF(rect()), corner_radius(), this, interaction);
}

GlassNoticeDismissButton::GlassNoticeDismissButton(QString label, std::function<void()> dismiss, QWidget* parent)
    : QAbstractButton(parent) {
  setFixedSize(dismiss_side, dismiss_side);
  setAccessibleName(label);
  setFont(design_system::font(TextStyle::Footnote, FontWeight::Semibold));
  setCursor(Qt::ArrowCursor);
  connect(this, &QAbstractButton::clicked, this, [dismiss = std::move(dismiss)] {
    // An empty function is allowed; the click then does nothing.
    if (dismiss) dismiss();
  });
}

bool GlassNoticeDismissButton::hitButton(const QPoint& pos) const {
  // Clicks count only within the circle inscribed in the square, measured from the pixel's centre.
  // With a side of 28, pixel (0, 0) lies about 19.1 from the middle, beyond the radius of 14, so
  // the corners miss.
  const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - QRectF(rect()).center();
  return std::hypot(d.x(), d.y()) <= dismiss_side / 2.0;
}

void GlassNoticeDismissButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Centres the symbol: (28 - 11) / 2 puts it at 8.5 on both axes.
  const QPointF corner((width() - dismiss_symbol_side) / 2.0, (height() - dismiss_symbol_side) / 2.0);
  p.drawImage(corner, render_symbol(QStringLiteral("xmark"), dismiss_symbol_side, secondary_foreground(this),
                                    devicePixelRatioF()));
}

}  // namespace design_system
