/*
 * Lays out and paints text limited to a number of lines, cut at the end or in the middle with an
 * ellipsis. clamp_text wraps the text and, if there are too many lines, hands it to one of the two
 * cutters; the widget goes through it both for its height and for painting, so the two agree.
 * Nothing is cached, so the lines always follow the present font and width. A change of text may
 * cross-fade, with a frame subscription moving the state in fade_ forward until it ends.
 */
#include "design_system/clamped_text.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <cmath>
#include <vector>

#include "design_system/accessibility.hpp"
#include "design_system/animation_curves.hpp"
#include "design_system/environment.hpp"
#include "design_system/geometry_change.hpp"
#include "design_system/palette.hpp"
#include "ui_runtime/main_thread.hpp"

namespace design_system {

namespace {

const QString ellipsis = QStringLiteral("\u2026");

// Every line of `text` at `width`, a line feed ending a paragraph; with
// `paragraph_ends`, also whether each line ends its paragraph.
QStringList wrap(const QString& text, const QFont& font, double width, std::vector<qsizetype>* starts = nullptr) {
  QStringList lines;
  // Position in the text where the current paragraph begins. For "ab\ncd" the second one begins at
  // 3, two characters and the line feed further on. When given, starts receives one such position
  // for each line returned.
  qsizetype offset = 0;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    // A blank paragraph is entered by hand as an empty line. Empty text therefore still gives one
    // line.
    if (paragraph.isEmpty()) {
      lines.append(QString());
      if (starts != nullptr) starts->push_back(offset);
    } else {
      QTextLayout layout(paragraph, font);
      QTextOption option;
      option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
      layout.setTextOption(option);
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // Trimming affects just the returned line; starts keeps the untrimmed position, which
        // tail_cut uses to index the text.
        lines.append(paragraph.mid(line.textStart(), line.textLength()).trimmed());
        if (starts != nullptr) starts->push_back(offset + line.textStart());
      }
      layout.endLayout();
    }
    offset += paragraph.size() + 1;
  }
  return lines;
}

// Grapheme boundaries of `text`, 0 and its length included.
std::vector<qsizetype> graphemes(const QString& text) {
  // Cuts are made at these positions alone, so a combining mark or a joined emoji is never split.
  // Entries rise strictly.
  std::vector<qsizetype> bounds{0};
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  while (finder.toNextBoundary() != -1) {
    if (finder.position() > bounds.back()) bounds.push_back(finder.position());
  }
  if (bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

// The text without `cut` of its graphemes, taken from the middle.
QString without_middle(const QString& text, const std::vector<qsizetype>& bounds, std::size_t cut) {
  // There is one more boundary than there are graphemes. With 10 graphemes and a cut of 3, 7 are
  // kept: the first 4, the ellipsis, then the last 3. An odd one goes to the head.
  const std::size_t count = bounds.size() - 1;
  const std::size_t kept = count - cut;
  const std::size_t head = (kept + 1) / 2;
  const std::size_t tail = kept - head;
  return text.left(bounds[head]) + ellipsis + text.mid(bounds[count - tail]);
}

QStringList middle_cut(const QString& text, const QFont& font, double width, int max_lines) {
  const QFontMetricsF metrics(font);
  if (max_lines == 1) {
    // Elision works on a single line, so line feeds become spaces first.
    return {metrics.elidedText(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')), Qt::ElideMiddle, width)};
  }
  // The fewest graphemes removed whose result fits: fitting only gets easier
  // as more is removed, so search for the boundary.
  const auto bounds = graphemes(text);
  // Starts at 1 because clamp_text has already found the whole text too long. The upper end
  // removes every grapheme and leaves the ellipsis alone.
  std::size_t lo = 1;
  std::size_t hi = bounds.size() - 1;
  // With 10 graphemes the first trial removes 5: if that fits, the search goes on in 1 to 5,
  // otherwise in 6 to 10. The upper end itself is never tried, which is why the result is checked
  // once more below.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (wrap(without_middle(text, bounds, mid), font, width).size() <= max_lines) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  QStringList lines = wrap(without_middle(text, bounds, lo), font, width);
  while (lines.size() > max_lines) lines.removeLast();  // only when even "…" alone is too wide
  return lines;
}

QStringList tail_cut(const QString& text, const QFont& font, double width, int max_lines) {
  std::vector<qsizetype> starts;
  QStringList lines = wrap(text, font, width, &starts);
  const auto last = static_cast<std::size_t>(max_lines - 1);
  // Takes everything from the start of the last visible line, not just that line, so that elision
  // has the overflow to cut. The caller has made sure there are more than max_lines lines, so the
  // index exists.
  QString rest = text.mid(starts[last]);
  const qsizetype feed = rest.indexOf(QLatin1Char('\n'));
  // The paragraph's remainder may fit by itself, and elidedText would then add no mark. "ab\ncd"
  // on one line becomes "ab…".
  if (feed >= 0) rest = rest.left(feed) + ellipsis;  // more follows on lines not shown
  lines = lines.mid(0, max_lines - 1);
  lines.append(QFontMetricsF(font).elidedText(rest.trimmed(), Qt::ElideRight, width));
  return lines;
}

}  // namespace

QStringList clamp_text(const QString& text, const QFont& font, double width, int max_lines,
                       TextTruncation truncation) {
  // At least one line and a width of 1 are assumed, so a widget not yet laid out still gets a
  // usable result.
  max_lines = std::max(1, max_lines);
  width = std::max(width, 1.0);
  QStringList lines = wrap(text, font, width);
  if (lines.size() <= max_lines) return lines;
  return truncation == TextTruncation::Middle ? middle_cut(text, font, width, max_lines)
                                              : tail_cut(text, font, width, max_lines);
}

ClampedText::ClampedText(QString text, const QFont& font, int max_lines, TextTruncation truncation, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), max_lines_(std::max(1, max_lines)), truncation_(truncation) {
  setFont(font);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Screen readers get the full text, however much of it is cut on screen.
  make_accessibility_element(this, AccessibleChildren::Ignore, text_);
}

void ClampedText::set_text(QString text) {
  if (!ui_runtime::check_main_thread("ClampedText::set_text")) return;
  // The frame callback dereferences fade_, so the state and the subscription have to go together.
  fade_.reset();
  subscription_.reset();
  text_ = std::move(text);
  text_changed();
}

void ClampedText::cross_fade_to(QString text) {
  if (!ui_runtime::check_main_thread("ClampedText::cross_fade_to")) return;
  if (text == text_) return;
  if (!isVisible() || reduce_motion(this)) return set_text(std::move(text));
  // If the running fade is less than halfway, its outgoing text is still the more visible one and
  // stays the starting point: A to B at 0.3, then C, fades A to C, while at 0.7 it fades B to C.
  // This must be read before text_ is replaced.
  fade_ = Fade{fade_ && fade_->progress < 0.5 ? fade_->outgoing : text_, runtime::current_clock().now(), 0.0};
  text_ = std::move(text);
  // A subscription already running is kept, as its callback reads the new start time from fade_.
  if (!subscription_.active()) {
    subscription_ = ui_runtime::FrameTicker::instance().subscribe([this](const ui_runtime::FrameTime& t) {
      const double x = progress_of(t.now - fade_->start, text_cross_fade);
      fade_->progress = ease_in_out(x);
      if (x >= 1.0) {
        fade_.reset();
        subscription_.reset();
      }
      update();
    });
  }
  // Geometry and accessible name move to the new text at once; the outgoing text is clamped to the
  // widget's width as it fades.
  text_changed();
}

void ClampedText::text_changed() {
  setAccessibleName(text_);
  design_system::geometry_changed(this);
  update();
}

void ClampedText::set_max_lines(int lines) {
  lines = std::max(1, lines);
  if (lines == max_lines_) return;
  max_lines_ = lines;
  design_system::geometry_changed(this);
  update();
}

void ClampedText::set_foreground(TextForeground foreground) {
  foreground_ = foreground;
  update();
}

QStringList ClampedText::shown_lines() const {
  return clamp_text(text_, font(), width(), max_lines_, truncation_);
}

int ClampedText::heightForWidth(int width) const {
  const auto lines = clamp_text(text_, font(), width, max_lines_, truncation_).size();
  // Uses the same line spacing as draw and rounds up, so 3 lines of 17.6 ask for 53 pixels and the
  // last is not clipped.
  return static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing() * static_cast<double>(std::max<qsizetype>(lines, 1))));
}

QSize ClampedText::sizeHint() const {
  const QFontMetricsF metrics(font());
  double widest = 0;
  // The preferred width is that of the widest paragraph unwrapped.
  for (const QString& paragraph : text_.split(QLatin1Char('\n'))) widest = std::max(widest, metrics.horizontalAdvance(paragraph));
  const int w = static_cast<int>(std::ceil(widest));
  return {w, heightForWidth(w)};
}

QSize ClampedText::minimumSizeHint() const {
  const QFontMetricsF metrics(font());
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(ellipsis))),
          static_cast<int>(std::ceil(metrics.lineSpacing()))};
}

void ClampedText::draw(QPainter& painter, const QString& text, double opacity) const {
  if (opacity <= 0) return;
  const QFontMetricsF metrics(font());
  painter.setOpacity(opacity);
  // drawText takes a baseline, so the first line starts one ascent down.
  double y = metrics.ascent();
  for (const QString& line : clamp_text(text, font(), width(), max_lines_, truncation_)) {
    painter.drawText(QPointF(0, y), line);
    y += metrics.lineSpacing();
  }
}

void ClampedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font());
  p.setPen(foreground_ == TextForeground::Secondary ? secondary_foreground(this)
                                                    : palette().color(QPalette::WindowText));
  if (fade_) {
    draw(p, fade_->outgoing, 1.0 - fade_->progress);
    draw(p, text_, fade_->progress);
  } else {
    draw(p, text_, 1.0);
  }
}

}  // namespace design_system
