/*
 * Draws a glyph spinner whose position comes from the wall clock, so that spinners on screen at
 * once turn in step, and builds two loading views on it. Show, hide and environment changes lead
 * to follow_environment, which holds or drops the frame subscription; on_frame then advances the
 * glyph and the cross-fade that paintEvent draws. DelayedActivityIndicator keeps its spinner
 * hidden until a wait has passed and then fades it in, while LoadingStateView shows one at once
 * above a title.
 */
#include "design_system/activity_indicator.hpp"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "design_system/accessibility.hpp"
#include "design_system/animation_curves.hpp"
#include "design_system/environment.hpp"
#include "design_system/escaping.hpp"
#include "design_system/palette.hpp"
#include "design_system/text_styles.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "ui_runtime/main_thread_executor.hpp"

namespace design_system {

namespace {

// Seconds from 1970 to 1 January 2001 UTC, the spinner's epoch.
constexpr std::int64_t epoch_2001 = 978'307'200;

QFont spinner_font(ActivityIndicator::Size size) {
  QFont f(QString::fromLatin1(spinner_family));
  f.setPixelSize(pixel_size(size == ActivityIndicator::Size::Compact ? TextStyle::Caption : TextStyle::Title));
  f.setWeight(QFont::Bold);  // semibold draws bold
  return f;
}

}  // namespace

// Counts whole steps since the epoch and wraps them to 0 to 9, the index into spinner_glyphs. One
// nanosecond before the epoch the quotient truncates to 0, the floor makes it -1, and the
// remainder -1 is lifted to 9, so the cycle runs on unbroken across the epoch.
int spinner_index(runtime::WallTime wall) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(wall.time_since_epoch()) - seconds(epoch_2001);
  const std::int64_t step = duration_cast<nanoseconds>(spinner_step).count();
  std::int64_t q = since.count() / step;
  if (since.count() % step != 0 && since.count() < 0) --q;  // floor, not truncation
  const auto r = static_cast<int>(q % 10);
  return r < 0 ? r + 10 : r;
}

ActivityIndicator::ActivityIndicator(Size size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(frame_side(size), frame_side(size));
  setFont(spinner_font(size));
  // Clicks pass through to whatever lies beneath the spinner.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide_from_accessibility(this);
}

int ActivityIndicator::frame_side(Size size) {
  return size == Size::Compact ? 18 : 36;
}

QSize ActivityIndicator::sizeHint() const {
  return {frame_side(size_), frame_side(size_)};
}

QChar ActivityIndicator::glyph() const {
  // A negative index means that no cycle has been joined. Reduced motion is tested as well because
  // a visible spinner keeps its last index when the setting is switched on.
  if (reduce_motion(this) || index_ < 0) return QChar(still_spinner_glyph);
  return QChar(spinner_glyphs[static_cast<std::size_t>(index_)]);
}

void ActivityIndicator::set_opacity(double opacity) {
  opacity_ = opacity;
  update();
}

// Brings the subscription in line with visibility and the motion setting, and may be called at any
// time: with a subscription already active it changes nothing, so an unrelated environment change
// does not disturb a running fade.
void ActivityIndicator::follow_environment() {
  if (!isVisible() || reduce_motion(this)) {
    subscription_.reset();
    previous_index_.reset();
    fade_progress_ = 1.0;
    if (!isVisible()) index_ = -1;
    update();
    return;
  }
  if (!subscription_.active()) {
    // Join the running cycle at once, without a fade.
    index_ = spinner_index(runtime::current_clock().wall_now());
    previous_index_.reset();
    fade_progress_ = 1.0;
    subscription_ = ui_runtime::FrameTicker::instance().subscribe([this](const ui_runtime::FrameTime& t) { on_frame(t); });
    update();
  }
}

// The glyph follows time.wall, while the fade is measured on time.now. A step that arrives during
// a fade starts a new one from the current glyph. Between fades previous_index_ is empty and a
// frame asks for no repaint.
void ActivityIndicator::on_frame(const ui_runtime::FrameTime& time) {
  const int next = spinner_index(time.wall);
  if (next != index_) {
    previous_index_ = index_;
    index_ = next;
    fade_start_ = time.now;
    fade_progress_ = 0.0;
  }
  if (previous_index_) {
    const double t = progress_of(time.now - fade_start_, spinner_cross_fade);
    fade_progress_ = ease_out(t);
    if (t >= 1.0) {
      previous_index_.reset();
      fade_progress_ = 1.0;
    }
    update();
  }
}

void ActivityIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  follow_environment();
}

void ActivityIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  follow_environment();
}

bool ActivityIndicator::event(QEvent* event) {
  if (event->type() == environment_change_event()) follow_environment();
  // The new parent needs the filter mark too, and a spinner built without a parent gets its first
  // one here.
  if (event->type() == QEvent::ParentChange) hide_from_accessibility(this);
  return QWidget::event(event);
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(palette().color(QPalette::WindowText));
  const QRectF square(0, 0, width(), height());
  auto draw = [&](QChar c, double alpha) {
    if (alpha <= 0) return;
    p.setOpacity(alpha * opacity_);
    p.drawText(square, Qt::AlignCenter, QString(c));
  };
  if (reduce_motion(this) || index_ < 0) {
    draw(QChar(still_spinner_glyph), 1.0);
    return;
  }
  // The two alphas add up to 1: at a progress of 0.3 the old glyph has 0.7 and the new one 0.3,
  // both then scaled by opacity_. The sign test keeps a negative index out of the cast to size_t.
  if (previous_index_ && *previous_index_ >= 0) {
    draw(QChar(spinner_glyphs[static_cast<std::size_t>(*previous_index_)]), 1.0 - fade_progress_);
  }
  draw(QChar(spinner_glyphs[static_cast<std::size_t>(index_)]), previous_index_ ? fade_progress_ : 1.0);
}

struct DelayedActivityIndicator::Wait {
  runtime::Task<void> task;
};

DelayedActivityIndicator::DelayedActivityIndicator(QString accessibility_label, QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  spinner_ = new ActivityIndicator(ActivityIndicator::Size::Regular, this);
  spinner_->set_opacity(0.0);
  // An explicit hide keeps the spinner hidden when its parent is shown; otherwise Qt would show
  // the two together.
  spinner_->hide();
  layout->addWidget(spinner_, 0, Qt::AlignCenter);
  make_accessibility_element(this, AccessibleChildren::Ignore, accessibility_label);
}

// Defined here, where Wait is complete, because the unique_ptr to it needs the full type to delete
// it.
DelayedActivityIndicator::~DelayedActivityIndicator() = default;

void DelayedActivityIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // One reveal lasts for the life of the view: once shown_ is set, later shows neither wait nor
  // fade again. A wait already pending is not doubled.
  if (shown_ || wait_) return;
  QPointer<DelayedActivityIndicator> self(this);
  // The pointer is a parameter and not a capture, since a coroutine copies its parameters into its
  // frame while captures would die with the temporary lambda. Dropping the task held in wait_ ends
  // the wait.
  wait_ = std::make_unique<Wait>(Wait{runtime::spawn<void>(
      ui_runtime::main_thread_executor(),
      [](QPointer<DelayedActivityIndicator> view) -> runtime::Awaitable<void> {
        co_await runtime::sleep(delayed_spinner_wait);
        // A wait ended by hiding never gets here; the pointer guards a view
        // destroyed meanwhile.
        if (view && view->isVisible()) view->reveal();
      }(self))});
}

void DelayedActivityIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!shown_) wait_.reset();  // aborts the wait; the next show waits anew
}

// The opacity is set to 0 before show(), so the spinner cannot flash at full strength ahead of the
// first frame. The fade subscription drops itself when the progress reaches 1.
void DelayedActivityIndicator::reveal() {
  shown_ = true;
  opacity_ = 0.0;
  fade_start_ = runtime::current_clock().now();
  spinner_->set_opacity(0.0);
  spinner_->show();
  fade_ = ui_runtime::FrameTicker::instance().subscribe([this](const ui_runtime::FrameTime& t) {
    const double x = progress_of(t.now - fade_start_, delayed_spinner_fade);
    opacity_ = ease_in(x);
    spinner_->set_opacity(opacity_);
    if (x >= 1.0) fade_.reset();
  });
}

namespace {

class SecondaryTitle final : public QLabel {
 public:
  explicit SecondaryTitle(QWidget* parent) : QLabel(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The hierarchical secondary style: the parent's text colour at alpha 0.5.
    QPalette p = palette();
    // Taken from the parent, because this label's own palette already holds the derived colour
    // after the first paint.
    const QColor c = secondary_foreground(parentWidget());
    // Setting a palette sends a change event and asks for a repaint, so it is done only when the
    // colour differs.
    if (p.color(QPalette::WindowText) != c) {
      p.setColor(QPalette::WindowText, c);
      setPalette(p);
    }
    QLabel::paintEvent(event);
  }
};

}  // namespace

LoadingStateView::LoadingStateView(QString title, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);
  layout->setAlignment(Qt::AlignCenter);
  spinner_ = new ActivityIndicator(ActivityIndicator::Size::Regular, this);
  auto* label = new SecondaryTitle(this);
  label->setFont(design_system::font(TextStyle::Headline));
  label->setAlignment(Qt::AlignHCenter);
  set_plain_text(label, title);
  title_ = label;
  layout->addWidget(spinner_, 0, Qt::AlignHCenter);
  layout->addWidget(label, 0, Qt::AlignHCenter);
  // The title is given again as the accessible name, since an element lists no children and the
  // label is not reached on its own.
  make_accessibility_element(this, AccessibleChildren::Combine, title);
}

}  // namespace design_system
