#pragma once
// ClampedText: a text of at most N lines, wrapped at word boundaries (anywhere
// when a word is too long), shortened when it needs more:
//
// - middle: one line is Qt's middle elision; for several lines, the text keeps
//   as much of its start and end as fits and loses its middle to "…" (the
//   fewest characters removed, half from each side);
// - tail: the last line shown ends in "…" (always, when text follows it).
//
// A line feed starts a new line. The text is plain (never rich text) and is the
// accessible name of the widget, one static-text element.
//
// cross_fade_to() changes the text with the old one fading out and the new one
// in over 0.3 s on the frame ticker (how changing numerals are shown); hidden,
// or under Reduce Motion, it changes at once.
//
// Threads: main thread.

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"

namespace design_system {

enum class TextTruncation { Middle, Tail };
enum class TextForeground { Primary, Secondary };

inline constexpr std::chrono::milliseconds text_cross_fade{300};

/// The lines `text` shows as at `width` in at most `max_lines` lines.
QStringList clamp_text(const QString& text, const QFont& font, double width, int max_lines,
                       TextTruncation truncation);

class ClampedText : public QWidget {
 public:
  ClampedText(QString text, const QFont& font, int max_lines, TextTruncation truncation, QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  void set_text(QString text);
  void cross_fade_to(QString text);
  int max_lines() const { return max_lines_; }
  void set_max_lines(int lines);
  void set_foreground(TextForeground foreground);

  /// The lines shown at the current width.
  QStringList shown_lines() const;
  /// The incoming text's opacity: 1 unless a cross-fade runs.
  double fade_progress() const { return fade_ ? fade_->progress : 1.0; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Fade {
    QString outgoing;
    runtime::Instant start;
    double progress = 0;
  };
  void text_changed();
  void draw(QPainter& painter, const QString& text, double opacity) const;
  QString text_;
  int max_lines_;
  TextTruncation truncation_;
  TextForeground foreground_ = TextForeground::Primary;
  std::optional<Fade> fade_;
  ui_runtime::FrameTicker::Subscription subscription_;
};

}  // namespace design_system
