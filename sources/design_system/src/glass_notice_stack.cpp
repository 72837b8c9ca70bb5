/*
 * Shows a vertical stack of notices, centred under the top edge, that slide and fade in and out as
 * the list changes. Each notice sits in a holder widget, and it is the holder that gets moved and
 * faded. set_notices() matches the new list to the current entries by id, records where each one
 * starts and ends, and subscribes to frames. on_frame() then blends between the two ends until
 * settle() drops the subscription, deletes the leaving holders and pins the rest. The entries and
 * the subscription are shared by these steps, and an active subscription means that a movement is
 * under way.
 */
#include "design_system/glass_notice_stack.hpp"

#include <QGraphicsOpacityEffect>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "design_system/animation_curves.hpp"
#include "design_system/environment.hpp"
#include "diagnostics/issue.hpp"
#include "ui_runtime/main_thread.hpp"

namespace design_system {

namespace {

constexpr int spacing = 8;
constexpr int top_inset = 8;
constexpr int side_inset = 16;

// Prefers the height for the given width, since wrapped text grows taller as it narrows; the plain
// size hint serves widgets whose height does not depend on width.
int height_at(const QWidget* w, int width) {
  return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
}

}  // namespace

GlassNoticeStack::GlassNoticeStack(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

GlassNoticeStack::~GlassNoticeStack() = default;

GlassNoticeStack::Entry* GlassNoticeStack::find(const QString& id) {
  for (auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const GlassNoticeStack::Entry* GlassNoticeStack::find(const QString& id) const {
  return const_cast<GlassNoticeStack*>(this)->find(id);
}

// Leaving entries stay in entries_ until settle() but are left out here, so this is the list as
// last set, in display order.
std::vector<QString> GlassNoticeStack::ids() const {
  std::vector<QString> out;
  for (const auto& e : entries_) {
    if (!e.leaving) out.push_back(e.id);
  }
  return out;
}

QWidget* GlassNoticeStack::notice(const QString& id) const {
  const Entry* e = find(id);
  return e != nullptr ? e->notice : nullptr;
}

// Gives the place a notice is heading for, not where it is drawn mid-movement. Unknown and leaving
// ids give a null rectangle, whereas notice() and opacity() still answer for a leaving one.
QRect GlassNoticeStack::resting_geometry(const QString& id) const {
  const Entry* e = find(id);
  return e != nullptr && !e->leaving ? e->target : QRect();
}

double GlassNoticeStack::opacity(const QString& id) const {
  const Entry* e = find(id);
  return e != nullptr ? e->opacity : 0.0;
}

// Returns one rectangle per staying entry, in entry order, so callers must skip leaving entries in
// the same way when they index into it. At width 400, with a maximum notice width of 360 and
// heights 50 and 40, w is min(360, 368) = 360, x is 20, and the tops are 8 and 8 + 50 + 8 = 66.
std::vector<QRect> GlassNoticeStack::layout_for(int width) const {
  std::vector<QRect> rects;
  int y = top_inset;
  for (const auto& e : entries_) {
    if (e.leaving) continue;
    const int w = std::max(0, std::min(e.notice->maximumWidth(), width - 2 * side_inset));
    const int h = height_at(e.holder, w);
    rects.emplace_back((width - w) / 2, y, w, h);
    y += h + spacing;
  }
  return rects;
}

int GlassNoticeStack::heightForWidth(int width) const {
  const auto rects = layout_for(width);
  // QRect::bottom() is y + height - 1, hence the added 1: a last notice at 66 with height 40 gives
  // 106.
  return rects.empty() ? top_inset : rects.back().bottom() + 1;
}

QSize GlassNoticeStack::sizeHint() const {
  int widest = 0;
  for (const auto& e : entries_) {
    if (!e.leaving) widest = std::max(widest, std::min(e.notice->maximumWidth(), e.holder->sizeHint().width()));
  }
  const int w = widest + 2 * side_inset;
  return {w, heightForWidth(w)};
}

// Widgets listed for new ids are reparented into a holder, which deletes them along with itself. A
// known id may come with a null notice, which keeps the widget it already has.
void GlassNoticeStack::set_notices(std::vector<Item> items) {
  if (!ui_runtime::check_main_thread("GlassNoticeStack::set_notices")) return;
  const std::vector<QString> before = ids();
  const bool reduce = reduce_motion(this);

  std::vector<Entry> next;
  for (auto& item : items) {
    Entry* known = find(item.id);
    // A null holder marks an entry already moved to `next` in this call. The last loop relies on
    // the same mark to tell which entries are no longer listed.
    if (known != nullptr && known->holder == nullptr) {
      // Listed twice: the first place counts.
      diagnostics::report_issue("GlassNoticeStack: the id \"" + item.id.toStdString() + "\" is listed twice");
      if (item.notice != nullptr && item.notice != known->notice) delete item.notice;
      continue;
    }
    if (known != nullptr) {
      Entry e = *known;
      known->holder = nullptr;  // moved to `next`
      e.leaving = false;
      if (item.notice != nullptr && item.notice != e.notice) {
        delete e.notice;
        e.notice = item.notice;
        e.holder->layout()->addWidget(e.notice);
      }
      // Starts from the present position and opacity, so a notice that was moving or leaving turns
      // round without a jump.
      e.from_y = e.y;
      e.from_opacity = e.opacity;
      e.to_opacity = 1;
      next.push_back(e);
      continue;
    }
    if (item.notice == nullptr) continue;
    Entry e;
    e.id = item.id;
    e.notice = item.notice;
    e.holder = new QWidget(this);
    e.holder->installEventFilter(this);
    auto* layout = new QVBoxLayout(e.holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(e.notice);
    e.opacity = e.from_opacity = 0;
    e.to_opacity = 1;
    // A child added to a parent that is already visible stays hidden until it is shown.
    e.holder->show();
    next.push_back(e);
  }
  // What is no longer listed leaves from where it is.
  for (auto& e : entries_) {
    if (e.holder == nullptr) continue;
    Entry gone = e;
    if (!gone.leaving) {
      gone.leaving = true;
      gone.from_y = gone.y;
      gone.from_opacity = gone.opacity;
      // Ends just above the top edge: a notice 50 high goes to y = -50. With reduced motion it
      // fades in place.
      gone.to_y = reduce ? gone.y : -static_cast<double>(gone.target.height());
      gone.to_opacity = 0;
    }
    next.push_back(gone);
  }
  entries_ = std::move(next);

  const auto rects = layout_for(width());
  std::size_t i = 0;
  for (auto& e : entries_) {
    if (e.leaving) continue;
    // A null target means that layout has not placed the entry before. A returning notice keeps
    // its old target, so it is not sent back above the edge.
    const bool arriving = e.from_opacity == 0 && e.target.isNull();
    e.target = rects[i++];
    e.to_y = e.target.y();
    if (arriving) e.y = e.from_y = reduce ? e.to_y : -static_cast<double>(e.target.height());
  }

  // Animates when ids or their order changed, and also when a movement is still running, since its
  // end points have just been rewritten. Otherwise only contents can differ, and everything is
  // placed at once.
  if (ids() != before || subscription_.active()) {
    start_ = runtime::current_clock().now();
    reduce_ = reduce;
    for (auto& e : entries_) apply(e);
    if (!subscription_.active()) {
      subscription_ = ui_runtime::FrameTicker::instance().subscribe([this](const ui_runtime::FrameTime& t) { on_frame(t); });
    }
  } else {
    settle();
  }
  updateGeometry();
}

// During a movement only the destination changes, and the next frame blends towards it. At rest
// the notice is put straight at its new place.
void GlassNoticeStack::retarget() {
  const auto rects = layout_for(width());
  std::size_t i = 0;
  for (auto& e : entries_) {
    if (e.leaving) continue;
    e.target = rects[i++];
    e.to_y = e.target.y();
    if (!subscription_.active()) e.y = e.from_y = e.to_y;
    apply(e);
  }
}

// Installed on each holder, whose layout gets a LayoutRequest when the notice inside changes its
// size hint. The event is passed on, so the holder still lays itself out.
bool GlassNoticeStack::eventFilter(QObject* watched, QEvent* event) {
  // A notice whose content changed size takes its new place at once.
  if (event->type() == QEvent::LayoutRequest && watched != this) {
    retarget();
    updateGeometry();
  }
  return QWidget::eventFilter(watched, event);
}

void GlassNoticeStack::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  retarget();
}

// Turns the elapsed time into a factor k, from a timed fade under reduced motion or a spring
// otherwise. With k = 0.5, a notice going from y = -50 to 8 is drawn at -21.
void GlassNoticeStack::on_frame(const ui_runtime::FrameTime& time) {
  const auto elapsed = time.now - start_;
  double k = 0;
  bool done = false;
  if (reduce_) {
    const double x = progress_of(elapsed, notice_stack_fade);
    k = ease_in_out(x);
    done = x >= 1.0;
  } else {
    const double s = std::chrono::duration<double>(elapsed).count();
    k = spring(s, notice_stack_spring_response);
    done = spring_settled(s, notice_stack_spring_response);
  }
  if (done) return settle();
  for (auto& e : entries_) {
    e.y = e.from_y + (e.to_y - e.from_y) * k;
    e.opacity = e.from_opacity + (e.to_opacity - e.from_opacity) * k;
    apply(e);
  }
}

// Writes the end values exactly, so no rounding or spring remainder is left, and deletes leaving
// holders together with their notices.
void GlassNoticeStack::settle() {
  subscription_.reset();
  std::vector<Entry> kept;
  for (auto& e : entries_) {
    if (e.leaving) {
      delete e.holder;
      continue;
    }
    e.y = e.from_y = e.to_y;
    e.opacity = e.from_opacity = e.to_opacity = 1;
    apply(e);
    kept.push_back(e);
  }
  entries_ = std::move(kept);
}

// Leaving entries keep their last target, which still supplies x and size while y follows the
// movement.
void GlassNoticeStack::apply(Entry& e) {
  e.holder->setGeometry(e.target.x(), static_cast<int>(std::lround(e.y)), e.target.width(), e.target.height());
  if (e.opacity >= 1.0) {
    // Setting a null effect deletes the old one, so a fully opaque notice is painted directly and
    // not through an offscreen image.
    if (e.holder->graphicsEffect() != nullptr) e.holder->setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(e.holder->graphicsEffect());
  if (effect == nullptr) {
    effect = new QGraphicsOpacityEffect(e.holder);
    e.holder->setGraphicsEffect(effect);
  }
  effect->setOpacity(e.opacity);
}

}  // namespace design_system
