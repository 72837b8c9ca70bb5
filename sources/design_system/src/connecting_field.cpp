/*
 * Shows an animated shaded field with a title that fades in over it and lets the left mouse button
 * disturb it. The model is created on the first show, which also starts its clock; before that the
 * widget paints black and keeps just the starting progress. follow_environment subscribes to
 * frames while the view is visible and motion is allowed, and each frame moves time_ on. Painting
 * turns that time into shader arguments, shades an image from them and lays the title on top.
 */
#include "design_system/connecting_field.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>

#include <cmath>

#include "design_system/accessibility.hpp"
#include "design_system/environment.hpp"
#include "design_system/field_shading.hpp"
#include "design_system/text_styles.hpp"
#include "ui_runtime/main_thread.hpp"

namespace design_system {

namespace {

constexpr double title_opacity = 0.92;
constexpr int title_margin = 20;

float reduce_pattern(float pattern) {
  // fmod keeps the sign of its input, so negative values are shifted up: 4 gives 1 and -0.5 gives
  // 2.5.
  const float r = std::fmod(pattern, 3.0f);
  return r < 0 ? r + 3.0f : r;
}

}  // namespace

ConnectingFieldView::ConnectingFieldView(QString title, double progress, QWidget* parent, std::optional<float> pattern)
    : QWidget(parent),
      title_(std::move(title)),
      initial_progress_(progress),
      pattern_(reduce_pattern(pattern ? *pattern : static_cast<float>(QRandomGenerator::global()->bounded(3.0)))) {
  // Qt does not clear the background for this widget, so paintEvent has to cover the whole
  // rectangle, which its black fill does.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  make_accessibility_element(this, AccessibleChildren::Combine, title_);
}

QSize ConnectingFieldView::sizeHint() const {
  return {480, 320};
}

void ConnectingFieldView::set_title(QString title) {
  if (!ui_runtime::check_main_thread("ConnectingFieldView::set_title")) return;
  title_ = std::move(title);
  setAccessibleName(title_);
  update();
}

double ConnectingFieldView::progress() const {
  return model_ ? model_->progress() : initial_progress_;
}

void ConnectingFieldView::set_progress(double progress) {
  if (!ui_runtime::check_main_thread("ConnectingFieldView::set_progress")) return;
  // Setting the value already in force must not restart the model's transition.
  if (progress == this->progress()) return;
  if (!model_) {
    // Not drawn yet: this is still the value it starts from.
    initial_progress_ = progress;
    return;
  }
  model_->set_progress(progress, now());
  update();
}

runtime::WallTime ConnectingFieldView::now() const {
  return runtime::current_clock().wall_now();
}

std::array<ShaderArgument, ConnectingFieldModel::argument_count> ConnectingFieldView::arguments() const {
  if (!model_) return {};
  return model_->arguments(QSizeF(size()), time_);
}

// Expects a model when the view is visible and motion is allowed: showEvent creates it first, and
// event() checks for it. Hidden time still counts, since draw_time works from the wall clock, so a
// view shown again picks up further on.
void ConnectingFieldView::follow_environment() {
  const bool still = reduce_motion(this);
  if (!isVisible() || still) {
    subscription_.reset();
    // Reduced motion freezes the field at one fixed moment, while plain hiding leaves time_ as it
    // was.
    if (still && model_) time_ = ConnectingFieldModel::still_time;
    update();
    return;
  }
  if (!subscription_.active()) {
    time_ = model_->draw_time(now());
    subscription_ = ui_runtime::FrameTicker::instance().subscribe(
        [this](const ui_runtime::FrameTime& t) { on_frame(t); }, minimum_frame_interval);
    update();
  }
}

void ConnectingFieldView::on_frame(const ui_runtime::FrameTime& time) {
  ++frames_;
  time_ = model_->draw_time(time.wall);
  update();
}

void ConnectingFieldView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!model_) model_.emplace(initial_progress_, now(), pattern_);
  follow_environment();
}

void ConnectingFieldView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  follow_environment();
}

bool ConnectingFieldView::event(QEvent* event) {
  if (event->type() == environment_change_event() && model_) follow_environment();
  return QWidget::event(event);
}

void ConnectingFieldView::mousePressEvent(QMouseEvent* event) {
  // Other buttons, and presses before there is a model, go to the base class. The move and release
  // handlers do the same unless a drag was begun here.
  if (event->button() != Qt::LeftButton || !model_) return QWidget::mousePressEvent(event);
  dragging_ = true;
  model_->drag_changed(event->position(), now(), reduce_motion(this));
  update();
}

void ConnectingFieldView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_ || !model_) return QWidget::mouseMoveEvent(event);
  model_->drag_changed(event->position(), now(), reduce_motion(this));
  update();
}

void ConnectingFieldView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !dragging_ || !model_) return QWidget::mouseReleaseEvent(event);
  dragging_ = false;
  model_->drag_ended(event->position(), now(), reduce_motion(this));
  update();
}

void ConnectingFieldView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!model_) return;
  // Asks for the setting again, so a paint that comes before the environment change is handled
  // already shows the still picture.
  const double t = reduce_motion(this) ? ConnectingFieldModel::still_time : time_;
  const auto args = model_->arguments(QSizeF(size()), t);
  // Shading is repeated only when an argument differs. Size and time are among the arguments, so a
  // repaint for a new title at an unchanged moment reuses the image.
  if (field_.isNull() || args != field_arguments_) {
    field_ = shade_connecting_field(args, shading_size(QSizeF(size())));
    field_arguments_ = args;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Stretches the image over the widget, as shading_size decides its resolution separately.
  p.drawImage(QRectF(rect()), field_);

  const double reveal = ConnectingFieldModel::title_reveal(t);
  if (reveal <= 0 || title_.isEmpty()) return;
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(design_system::font(TextStyle::Title3, FontWeight::Semibold));
  QColor white(Qt::white);
  // The reveal scales the title's full opacity: halfway revealed, the alpha is 0.46.
  white.setAlphaF(static_cast<float>(title_opacity * reveal));
  p.setPen(white);
  const QRectF area = QRectF(rect()).adjusted(title_margin, 0, -title_margin, 0)
                          .translated(0, ConnectingFieldModel::title_offset(t));
  p.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, title_);
}

}  // namespace design_system
