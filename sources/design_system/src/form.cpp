/*
 * Builds grouped, scrolling content from a builder callback and paints section bands and row
 * separators for it. The callback fills sections through AppContentBuilder, and
 * AppGroupedListContent lays each out as header stack, rows and footer stack. Events from the
 * rows, the section boxes and the content itself lead to recompute(), which measures the visible
 * rows that are not plain, turns them into outlines and repaints when those differ. AppForm uses
 * the bands and an outline layer above them; AppGroupedList has neither and puts its scroll area
 * on a table surface.
 */
#include "design_system/form.hpp"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <optional>

#include "design_system/palette.hpp"
#include "design_system/surface.hpp"

namespace design_system {

namespace {

constexpr const char* plain_property = "appListRowIsPlain";
constexpr int stack_spacing = 4;
constexpr int row_spacing = 2 * static_cast<int>(section_outline_margin);  // 10 inset each side of a separator
constexpr int stack_gap = 16;        // header or footer stack to the rows
constexpr int section_spacing = 28;  // between two sections
constexpr int side_margin = 30;      // band edge 20 px from the container's edge
constexpr int end_margin = 26;

// Stays unset until the first rectangle, so having no rows differs from a rectangle at the origin.
// Unlike QRectF::united, which ignores null rectangles, it also counts a row of zero size.
struct Bounds {
  std::optional<QRectF> rect;
  void add(const QRectF& r) { rect = rect ? QRectF(QPointF(std::min(rect->left(), r.left()), std::min(rect->top(), r.top())),
                                                   QPointF(std::max(rect->right(), r.right()), std::max(rect->bottom(), r.bottom())))
                                          : r; }
};

QWidget* make_stack(const std::vector<QWidget*>& views, QWidget* parent) {
  if (views.empty()) return nullptr;
  auto* stack = new QWidget(parent);
  auto* layout = new QVBoxLayout(stack);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(stack_spacing);
  // A view whose height follows its width (a wrapped label) takes the stack's
  // whole width: the stack's height is asked for that width, and a view kept
  // to its narrower size hint would wrap into more lines than it was given.
  for (QWidget* v : views) layout->addWidget(v, 0, v->hasHeightForWidth() ? Qt::Alignment() : Qt::AlignLeft);
  return stack;
}

// QWIDGETSIZE_MAX is Qt's value for no maximum, so anything below it was set on the row.
bool limits_width(const QWidget* row) {
  return row->maximumWidth() < QWIDGETSIZE_MAX;
}

}  // namespace

void set_list_row_plain(QWidget* row, bool plain) {
  // A dynamic property sends a change event to the row. The content filters its rows' events, so
  // switching this later updates the outlines too.
  row->setProperty(plain_property, plain);
}

bool list_row_is_plain(const QWidget* row) {
  return row->property(plain_property).toBool();
}

AppSectionBuilder& AppSectionBuilder::header(QWidget* view) {
  section_->headers.push_back(view);
  return *this;
}

AppSectionBuilder& AppSectionBuilder::row(QWidget* view) {
  section_->rows.push_back(view);
  return *this;
}

AppSectionBuilder& AppSectionBuilder::plain_row(QWidget* view) {
  set_list_row_plain(view);
  return row(view);
}

AppSectionBuilder& AppSectionBuilder::footer(QWidget* view) {
  section_->footers.push_back(view);
  return *this;
}

AppSectionBuilder AppContentBuilder::section(QString id) {
  // Numbered by position: a third section without an id becomes "section-2".
  if (id.isEmpty()) id = QStringLiteral("section-%1").arg(sections_.size());
  sections_.push_back(AppSection{std::move(id), {}, {}, {}});
  return AppSectionBuilder(sections_.back());
}

// A band takes its left and right from the rows of all sections, and its top and bottom from its
// own rows, so bands line up however narrow a section is. Rows from x 30 to 200 in one section and
// 30 to 370 in another give both bands 20 to 380, with the margin of 10. A section without rows
// gets no band.
std::vector<SectionOutline> section_outlines(const std::vector<PublishedRows>& gathered) {
  Bounds overall;
  for (const auto& section : gathered) {
    for (const auto& r : section.rows) overall.add(r);
  }
  std::vector<SectionOutline> out;
  if (!overall.rect) return out;
  for (const auto& section : gathered) {
    Bounds own;
    for (const auto& r : section.rows) own.add(r);
    if (!own.rect) continue;
    const QRectF grown = own.rect->adjusted(-section_outline_margin, -section_outline_margin, section_outline_margin,
                                            section_outline_margin);
    out.push_back({section.section, QRectF(overall.rect->left() - section_outline_margin, grown.top(),
                                           overall.rect->width() + 2 * section_outline_margin, grown.height())});
  }
  return out;
}

AppGroupedListContent::AppGroupedListContent(bool uses_form_groups, const AppContent& content, QWidget* parent)
    : QWidget(parent), uses_form_groups_(uses_form_groups) {
  AppContentBuilder builder;
  // An empty callback is allowed and leaves the content without sections.
  if (content) content(builder);
  sections_ = builder.take();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(side_margin, end_margin, side_margin, end_margin);
  layout->setSpacing(section_spacing);
  for (const auto& section : sections_) {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    Built built;
    built.header = make_stack(section.headers, box);
    if (built.header != nullptr) {
      column->addWidget(built.header);
      column->addSpacing(stack_gap);
    }
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
      QWidget* row = section.rows[i];
      if (i > 0) column->addSpacing(row_spacing);
      // A row with a width limit is kept at the left; one without gets no alignment, so the layout
      // stretches it over the full width.
      column->addWidget(row, 0, limits_width(row) ? Qt::AlignLeft : Qt::Alignment());
      row->installEventFilter(this);
    }
    built.footer = make_stack(section.footers, box);
    if (built.footer != nullptr) {
      column->addSpacing(stack_gap);
      column->addWidget(built.footer);
    }
    layout->addWidget(box);
    box->installEventFilter(this);  // a moving section moves its rows without moving them in it
    // Pushed in the order of sections_, because header_stack() and footer_stack() use one index
    // for both vectors.
    built_.push_back(built);
  }
  // Takes up the spare height, so a short page keeps its sections at the top.
  layout->addStretch(1);

  if (uses_form_groups_) {
    // The callback reads outlines_ when it is called, so recompute() only has to replace outlines_
    // and ask for a repaint.
    layer_ = new OutlineLayer(this, section_outline_corner_radius, [this] {
      std::vector<QRectF> rects;
      for (const auto& o : outlines_) rects.push_back(o.rect);
      return rects;
    });
    layer_->setGeometry(rect());
    layer_->raise();
  }
}

// Null for an unknown id as well as for a section without headers; with duplicate ids the first
// section answers.
QWidget* AppGroupedListContent::header_stack(const QString& section) const {
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].id == section) return built_[i].header;
  }
  return nullptr;
}

QWidget* AppGroupedListContent::footer_stack(const QString& section) const {
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].id == section) return built_[i].footer;
  }
  return nullptr;
}

std::vector<PublishedRows> AppGroupedListContent::published_rows() const {
  std::vector<PublishedRows> out;
  if (!uses_form_groups_) return out;
  for (const auto& section : sections_) {
    PublishedRows published{section.id, {}};
    for (QWidget* row : section.rows) {
      // isVisibleTo() asks whether the row would show if this content did, so rows can be measured
      // before the window is on screen.
      if (list_row_is_plain(row) || !row->isVisibleTo(this)) continue;
      // Mapped into this widget's coordinates, because a row's own position is relative to its
      // section box.
      published.rows.emplace_back(QRectF(row->mapTo(this, QPoint(0, 0)), QSizeF(row->size())));
    }
    if (!published.rows.empty()) out.push_back(std::move(published));
  }
  return out;
}

void AppGroupedListContent::recompute() {
  // The list has no layer: its outlines_ stays empty, and paintEvent() falls back to the side
  // margins.
  if (layer_ == nullptr) return;
  // No layout manages the layer, so it is sized by hand, then raised above children added since.
  layer_->setGeometry(rect());
  layer_->raise();
  auto next = section_outlines(published_rows());
  // Many events lead here; comparing first avoids a repaint when no band has changed.
  if (next != outlines_) {
    outlines_ = std::move(next);
    update();
    layer_->update();
  }
}

bool AppGroupedListContent::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::DynamicPropertyChange:
      recompute();
      break;
    default:
      break;
  }
  // The filter only watches: the event still reaches the row or box.
  return QWidget::eventFilter(watched, event);
}

bool AppGroupedListContent::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::LayoutRequest:
    case QEvent::ChildAdded:
      recompute();
      break;
    default:
      break;
  }
  return handled;
}

void AppGroupedListContent::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor base = palette().color(QPalette::Base);
  QColor separator = primary_foreground(this, surface_outline_opacity);

  // Bands of the form's outlined sections; the list draws on its table surface.
  for (const auto& outline : outlines_) {
    p.setPen(Qt::NoPen);
    // A widget paints before its children, so the bands lie beneath the rows, while the raised
    // layer is drawn above them.
    p.setBrush(base);
    p.drawRoundedRect(outline.rect, section_outline_corner_radius, section_outline_corner_radius);
  }

  // Separators between neighbouring rows of a section, inset like the rows.
  p.setRenderHint(QPainter::Antialiasing, false);
  // Width 0 is a cosmetic pen, one pixel wide at any scale.
  p.setPen(QPen(separator, 0));
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    const auto& rows = sections_[s].rows;
    // Stays null when the section has no outline; its lines then run between the side margins.
    const QRectF* band = nullptr;
    for (const auto& o : outlines_) {
      if (o.section == sections_[s].id) band = &o.rect;
    }
    const QWidget* previous = nullptr;
    for (QWidget* row : rows) {
      if (!row->isVisibleTo(this) || list_row_is_plain(row)) {
        // A line needs two qualifying rows in succession, so a plain row gets none above or below
        // it.
        previous = nullptr;
        continue;
      }
      if (previous != nullptr) {
        const int bottom = previous->mapTo(this, QPoint(0, previous->height())).y();
        const int top = row->mapTo(this, QPoint(0, 0)).y();
        // Halfway through the gap: a row ending at 100 and the next starting at 120 put the line
        // at 110.
        const int y = (bottom + top) / 2;
        const double left = band ? band->left() + section_outline_margin : side_margin;
        const double right = band ? band->right() - section_outline_margin : width() - side_margin;
        p.drawLine(QPointF(left, y + 0.5), QPointF(right, y + 0.5));
      }
      previous = row;
    }
  }
}

AppForm::AppForm(const AppContent& content, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Created without a parent, since setWidget() takes ownership.
  content_ = new AppGroupedListContent(true, content);
  setWidget(content_);
  // Has to follow setWidget(), which turns the background fill on.
  content_->setAutoFillBackground(false);
}

AppGroupedList::AppGroupedList(const AppContent& content, QWidget* parent) : QWidget(parent) {
  content_ = new AppGroupedListContent(false, content);
  scroll_ = new QScrollArea();
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(content_);
  // The viewport and the content both go unfilled, so that the table surface shows through them.
  scroll_->viewport()->setAutoFillBackground(false);
  content_->setAutoFillBackground(false);
  surface_ = app_table_surface(scroll_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(surface_);
}

}  // namespace design_system
