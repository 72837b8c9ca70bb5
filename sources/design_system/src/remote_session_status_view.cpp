/*
 * Shows the state of a remote session as a compact notice or as a prominent card, inside a scroll
 * area for when the view is too short. The fields are kept as given, and rebuild() makes the whole
 * content from them, choosing the presentation and a layout for normal or accessibility text size.
 * It runs once from the constructor, which the size methods depend on because they ask the
 * scrolled holder, and again when the text size crosses into or out of the accessibility range.
 * Colours do not need a rebuild: the painted parts read them as they paint.
 */
#include "design_system/remote_session_status_view.hpp"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <limits>

#include "design_system/accessibility.hpp"
#include "design_system/activity_indicator.hpp"
#include "design_system/clamped_text.hpp"
#include "design_system/environment.hpp"
#include "design_system/escaping.hpp"
#include "design_system/geometry_change.hpp"
#include "design_system/glass_material.hpp"
#include "design_system/glass_notice.hpp"
#include "design_system/palette.hpp"
#include "design_system/prominent_button.hpp"
#include "design_system/surface.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"
#include "ui_runtime/main_thread.hpp"

namespace design_system {

namespace {

constexpr int badge_side = 44;
constexpr int badge_symbol_side = 20;
constexpr double card_radius = 24;
// Stands for no limit in ClampedText, which takes a maximum number of lines.
constexpr int unlimited_lines = std::numeric_limits<int>::max();

using View = RemoteSessionStatusView;

// The header's badge: a circle of its colour at 0.12 under the symbol or a
// compact spinner. Its size never follows the text size.
class Badge final : public QWidget {
 public:
  Badge(const View::Indicator& indicator, bool critical, QWidget* parent)
      : QWidget(parent), symbol_(indicator.symbol_name), critical_(critical) {
    setFixedSize(badge_side, badge_side);
    // Without a symbol the badge shows a spinner, so spinner_ is null exactly when there is a
    // symbol to paint.
    if (!symbol_) {
      spinner_ = new ActivityIndicator(ActivityIndicator::Size::Compact, this);
      spinner_->move((badge_side - spinner_->width()) / 2, (badge_side - spinner_->height()) / 2);
    }
    hide_from_accessibility(this);
    follow_palette();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor circle = colour();
    // Scales the colour's existing alpha, so a foreground that is already translucent gives a
    // fainter circle.
    circle.setAlphaF(circle.alphaF() * 0.12f);
    p.setPen(Qt::NoPen);
    p.setBrush(circle);
    p.drawEllipse(QRectF(rect()));
    if (symbol_) {
      // Centres the symbol: (44 - 20) / 2 = 12 from the left and top.
      const double corner = (badge_side - badge_symbol_side) / 2.0;
      p.drawImage(QPointF(corner, corner), render_symbol(*symbol_, badge_symbol_side, colour(), devicePixelRatioF()));
    }
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::PaletteChange || event->type() == environment_change_event()) follow_palette();
    // The hidden state is applied again after the badge moves to another parent.
    if (event->type() == QEvent::ParentChange) hide_from_accessibility(this);
    return QWidget::event(event);
  }

 private:
  QColor colour() const { return critical_ ? system_red() : primary_foreground(this); }
  // The spinner takes its colour from its own palette, so the badge's colour has to be copied
  // there on each change. The symbol needs no such step, as it is rendered afresh in paintEvent().
  // following_ stops a change raised by the copy from starting another one.
  void follow_palette() {
    if (spinner_ == nullptr || following_) return;
    following_ = true;
    QPalette pal = spinner_->palette();
    pal.setColor(QPalette::WindowText, colour());
    spinner_->setPalette(pal);
    following_ = false;
  }
  std::optional<QString> symbol_;
  bool critical_;
  bool following_ = false;
  ActivityIndicator* spinner_ = nullptr;
};

class Divider final : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    hide_from_accessibility(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), primary_foreground(this, surface_outline_opacity));
  }
};

class Card final : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) {
    setMaximumWidth(View::card_max_width);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The effect belongs to the card and draws outside its rectangle, so the surrounding layout
    // has to leave room for it.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 51));
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 8);
    setGraphicsEffect(shadow);
  }
  // Relies on the layout that make_prominent() installs: QWidget::heightForWidth() asks the
  // layout, and gives -1 without one.
  QSize sizeHint() const override { return {View::card_max_width, heightForWidth(View::card_max_width)}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint_glass(p, QRectF(rect()), card_radius, this);
  }
};

ClampedText* text(const QString& s, const QFont& f, QWidget* parent) {
  return new ClampedText(s, f, unlimited_lines, TextTruncation::Tail, parent);
}

// Builds a caption over the code in a fixed-width font. The code can be selected with mouse or
// keyboard for copying, and assistive tools get caption and code as one element.
QWidget* support_code_block(const QString& prefix, const QString& code, QWidget* parent) {
  auto* block = new QWidget(parent);
  block->setObjectName(prefix + QStringLiteral("-code"));
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* caption = text(QStringLiteral("Support Code"), font(TextStyle::Caption), block);
  caption->set_foreground(TextForeground::Secondary);
  layout->addWidget(caption);
  auto* value = new QLabel(block);
  set_plain_text(value, code);
  QFont mono(QStringLiteral("DejaVu Sans Mono"));
  mono.setPixelSize(pixel_size(TextStyle::Caption));
  mono.setWeight(QFont::Medium);
  value->setFont(mono);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  value->setCursor(Qt::IBeamCursor);
  layout->addWidget(value);
  make_accessibility_element(block, AccessibleChildren::Combine, QStringLiteral("Support Code ") + code);
  return block;
}

// Needs fields.action to be set, which callers check first. The callback is copied into the
// connection, so the button does not depend on `fields` afterwards, and an empty callback makes a
// click do nothing.
ProminentButton* action_button(const View::Fields& fields, ControlSize size, bool large, QWidget* parent) {
  auto* button = new ProminentButton(fields.action->title, size, parent);
  button->setObjectName(fields.accessibility_identifier_prefix + QStringLiteral("-primary-action"));
  // At accessibility text sizes the button may stretch across the width instead of keeping to its
  // title.
  if (large) button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QObject::connect(button, &QPushButton::clicked, button, [perform = fields.action->perform] {
    if (perform) perform();
  });
  return button;
}

}  // namespace

// Folds message and support code into the single detail text of a compact notice, one per line:
// "Host offline" and "E12" give "Host offline", a line break, then "E12". Nothing to show gives
// nullopt, not an empty string.
std::optional<QString> RemoteSessionStatusView::compact_detail(const Fields& fields) {
  QStringList parts;
  if (fields.message) parts.append(*fields.message);
  if (fields.support_code) parts.append(*fields.support_code);
  QString joined = parts.join(QLatin1Char('\n'));
  if (joined.isEmpty()) return std::nullopt;
  return joined;
}

RemoteSessionStatusView::RemoteSessionStatusView(Fields fields, QWidget* parent)
    : QWidget(parent), fields_(std::move(fields)) {
  ui_runtime::check_main_thread("RemoteSessionStatusView");
  // No layout of its own: a layout would answer for the view's height for a
  // width (QWidgetItem asks it first), and that height is the card's.
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setBackgroundRole(QPalette::NoRole);
  scroll_->viewport()->setAutoFillBackground(false);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  rebuild();
}

// Asks the holder and not the scroll area, whose own hint would not follow the content's full
// height.
QSize RemoteSessionStatusView::sizeHint() const {
  const QSize hint = scroll_->widget()->sizeHint();
  return {hint.width(), heightForWidth(hint.width())};
}

// Includes the holder's margins, and so the room kept for the shadow.
int RemoteSessionStatusView::heightForWidth(int width) const {
  return scroll_->widget()->layout()->totalHeightForWidth(width);
}

// True only while the bar is really on screen; a hidden view answers false even if its content is
// too tall.
bool RemoteSessionStatusView::scrolls() const {
  return scroll_->verticalScrollBar()->isVisible();
}

void RemoteSessionStatusView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // With no layout on the view, nothing else sizes the scroll area.
  scroll_->setGeometry(rect());
}

bool RemoteSessionStatusView::event(QEvent* event) {
  // Rebuilds only when the text size changes between normal and accessibility, since that alone
  // alters the structure; the other environment changes are left to the child widgets.
  if (event->type() == environment_change_event() && uses_accessibility_text_size(this) != built_large_) rebuild();
  return QWidget::event(event);
}

// Replaces the holder and everything in it, so pointers to earlier cards or their children must
// not be kept. The old holder is taken out before setWidget(), which would otherwise delete it on
// the spot.
void RemoteSessionStatusView::rebuild() {
  built_large_ = uses_accessibility_text_size(this);
  // The holder goes in first, so the card is made where it will live and reads
  // the environment from there.
  auto* holder = new QWidget;
  holder->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(holder);
  const bool compact = fields_.presentation == Presentation::Compact;
  // Room for the card's shadow, which would be cut off at the holder's edge.
  if (compact) {
    layout->setContentsMargins(0, 0, 0, 0);
  } else {
    // Matches the card's shadow, with blur 20 and an offset of 8 downwards: 20 at the sides, 20 -
    // 8 = 12 above and 20 + 8 = 28 below. Change them together.
    layout->setContentsMargins(20, 12, 20, 28);
  }
  // Later: this may run while the old card's widgets are being told of the change.
  if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
  scroll_->setWidget(holder);
  card_ = compact ? make_compact(holder) : make_prominent(built_large_, holder);
  // With an alignment the card keeps its preferred size in the middle of the holder instead of
  // being stretched to fill it.
  layout->addWidget(card_, 0, Qt::AlignCenter);
  // Comes last, when the new card is in the layout and the size methods answer for it.
  geometry_changed(this);
}

// Hands the drawing to GlassNotice. Only a critical symbol is given a colour, red; in other cases
// none is passed. The progress indicator takes no tone.
QWidget* RemoteSessionStatusView::make_compact(QWidget* parent) {
  std::optional<GlassNoticeIndicator> indicator;
  if (fields_.indicator.symbol_name) {
    indicator = GlassNoticeIndicator::symbol(
        *fields_.indicator.symbol_name,
        fields_.tone == Tone::Critical ? std::optional<QColor>(system_red()) : std::nullopt);
  } else {
    indicator = GlassNoticeIndicator::progress();
  }
  // Made without a parent, since the notice it belongs to does not exist yet.
  QWidget* accessory =
      fields_.action ? action_button(fields_, ControlSize::Small, built_large_, nullptr) : nullptr;
  return new GlassNotice(GlassNoticeContent{fields_.title, compact_detail(fields_), indicator, {},
                                            fields_.accessibility_identifier_prefix},
                         accessory, parent);
}

// Stacks a header, an optional message and an optional footer. The prefix gives the parts their
// object names, such as prefix + "-title", so changing a suffix changes how they are looked up.
QWidget* RemoteSessionStatusView::make_prominent(bool large, QWidget* parent) {
  const QString& prefix = fields_.accessibility_identifier_prefix;
  auto* card = new Card(parent);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(new Badge(fields_.indicator, fields_.tone == Tone::Critical, card), 0, Qt::AlignVCenter);
  auto* title = text(fields_.title, design_system::font(TextStyle::Title3, FontWeight::Semibold), card);
  title->setObjectName(prefix + QStringLiteral("-title"));
  // The stretch of 1 gives the title all the width that the fixed badge leaves.
  header->addWidget(title, 1, Qt::AlignVCenter);
  column->addLayout(header);

  if (fields_.message) {
    auto* message = text(*fields_.message, design_system::font(TextStyle::Body), card);
    message->set_foreground(TextForeground::Secondary);
    message->setObjectName(prefix + QStringLiteral("-message"));
    column->addWidget(message);
  }

  // The divider comes with the footer, so a card with neither code nor action ends after its text.
  if (fields_.support_code || fields_.action) {
    column->addWidget(new Divider(card));
    // Large text puts the code above the action, as side by side they would compete for the card's
    // limited width.
    QBoxLayout* footer = large ? static_cast<QBoxLayout*>(new QVBoxLayout) : new QHBoxLayout;
    footer->setSpacing(16);
    if (fields_.support_code) footer->addWidget(support_code_block(prefix, *fields_.support_code, card));
    // Takes up the spare width, keeping the code at the left and the action at the right, even
    // when only one of them is there.
    if (!large) footer->addSpacerItem(new QSpacerItem(16, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    if (fields_.action) footer->addWidget(action_button(fields_, ControlSize::Regular, large, card));
    column->addLayout(footer);
  }
  return card;
}

}  // namespace design_system
