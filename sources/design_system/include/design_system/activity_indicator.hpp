#pragma once
// Activity and loading indicators.
//
// ActivityIndicator draws ten braille glyphs in turn, one every 0.09 s of wall
// time counted from 1 January 2001 UTC, so every spinner on screen shows the
// same glyph; glyph changes cross-fade over 0.07 s (ease-out). Under Reduce
// Motion it shows the still glyph U+283F and does not animate. It animates on
// the frame ticker (ui_runtime/frame_ticker.hpp) while visible and is hidden
// from accessibility.
//
// DelayedActivityIndicator fills the space it is given and shows a regular
// spinner only once it has been on screen for 0.5 s (a kit timer on the current
// clock, cancelled when hidden), fading it in over 0.2 s (ease-in). It is one
// accessible element named by its label from the start.
//
// LoadingStateView: a regular spinner above a title (headline, secondary
// foreground), 16 px apart, 24 px around; one accessible element named by the
// title.
//
// Threads: main thread.

#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"

namespace design_system {

inline constexpr std::array<char16_t, 10> spinner_glyphs{u'\u280B', u'\u2819', u'\u2839', u'\u2838', u'\u283C',
                                                         u'\u2834', u'\u2826', u'\u2827', u'\u2807', u'\u280F'};
inline constexpr char16_t still_spinner_glyph = u'\u283F';
inline constexpr std::chrono::milliseconds spinner_step{90};
inline constexpr std::chrono::milliseconds spinner_cross_fade{70};
inline constexpr std::chrono::milliseconds delayed_spinner_wait{500};
inline constexpr std::chrono::milliseconds delayed_spinner_fade{200};

/// ⌊(seconds since 2001-01-01 UTC) / 0.09⌋ floor-modulo 10: always 0–9, also
/// for dates before 2001.
int spinner_index(runtime::WallTime wall);

class ActivityIndicator : public QWidget {
 public:
  enum class Size { Compact, Regular };

  explicit ActivityIndicator(Size size, QWidget* parent = nullptr);

  Size indicator_size() const { return size_; }
  /// The square's side in device-independent pixels: 18 or 36.
  static int frame_side(Size size);
  /// The glyph shown now (the incoming one while a cross-fade runs).
  QChar glyph() const;
  /// The incoming glyph's opacity: 1 unless a cross-fade runs.
  double glyph_opacity() const { return fade_progress_; }
  /// Whether it follows the frame ticker now.
  bool animating() const { return subscription_.active(); }
  /// Overall opacity (the delayed indicator fades it in).
  void set_opacity(double opacity);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void follow_environment();
  void on_frame(const ui_runtime::FrameTime& time);
  Size size_;
  int index_ = -1;
  std::optional<int> previous_index_;
  runtime::Instant fade_start_{};
  double fade_progress_ = 1.0;
  double opacity_ = 1.0;
  ui_runtime::FrameTicker::Subscription subscription_;
};

class DelayedActivityIndicator : public QWidget {
 public:
  explicit DelayedActivityIndicator(QString accessibility_label, QWidget* parent = nullptr);
  ~DelayedActivityIndicator() override;

  /// isVisible of the view state: false until 0.5 s on screen, then true for good.
  bool is_spinner_visible() const { return shown_; }
  /// The spinner's opacity during and after the fade.
  double spinner_opacity() const { return opacity_; }
  ActivityIndicator* spinner() const { return spinner_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void reveal();
  ActivityIndicator* spinner_;
  bool shown_ = false;
  double opacity_ = 0.0;
  runtime::Instant fade_start_{};
  // The half-second wait, while it runs; defined in the source so that users of
  // this header do not parse the kit's tasks.
  struct Wait;
  std::unique_ptr<Wait> wait_;
  ui_runtime::FrameTicker::Subscription fade_;
};

class LoadingStateView : public QWidget {
 public:
  explicit LoadingStateView(QString title, QWidget* parent = nullptr);
  ActivityIndicator* spinner() const { return spinner_; }
  QWidget* title_label() const { return title_; }

 private:
  ActivityIndicator* spinner_;
  QWidget* title_;
};

}  // namespace design_system
