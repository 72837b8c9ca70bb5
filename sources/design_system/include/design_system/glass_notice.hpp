#pragma once
// Glass notices: a short floating status card on our glass material
// (glass_material.hpp) with a title, an optional detail, an optional leading
// indicator, an optional action run by clicking the card's content, and a
// trailing accessory (often a GlassNoticeDismissButton).
//
// Layout, inside out: a text column (spacing 1) of the title (subheadline,
// semibold, 1 line or 3 at accessibility text sizes, shortened in the middle)
// and the detail (caption, secondary, 2 lines or 4, shortened at the end;
// changes cross-fade); a row (spacing 10) of the indicator and the column; with
// an action, a button over that whole row; the card (spacing 12) of the row
// and the accessory, inset 14 leading, 12 trailing, 9 above and below; at most
// 440 wide and as tall as its content; a capsule, or radius 22 at accessibility
// sizes. With an action the glass is interactive (hover and press tints).
//
// Identifiers (objectName): the title is `identifier` + "-title", the detail
// `identifier` + "-message"; without an identifier both are empty. Texts are
// shown verbatim.
//
// Threads: main thread. A notice owns its accessory.

#include <QColor>
#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <variant>

namespace design_system {

class ClampedText;

/// What leads a notice: a determinate ring, a symbol or a spinner.
struct GlassNoticeIndicator {
  struct Fraction {
    double value = 0;  ///< share of a total of 1
    friend bool operator==(const Fraction&, const Fraction&) = default;
  };
  struct Symbol {
    QString name;
    std::optional<QColor> tint;  ///< none: the secondary foreground
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };
  struct Progress {
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  std::variant<Fraction, Symbol, Progress> kind;

  static GlassNoticeIndicator fraction(double value) { return {Fraction{value}}; }
  static GlassNoticeIndicator symbol(QString name, std::optional<QColor> tint = std::nullopt) {
    return {Symbol{std::move(name), std::move(tint)}};
  }
  static GlassNoticeIndicator progress() { return {Progress{}}; }
  friend bool operator==(const GlassNoticeIndicator&, const GlassNoticeIndicator&) = default;
};

struct GlassNoticeContent {
  QString title;
  std::optional<QString> detail;
  std::optional<GlassNoticeIndicator> indicator;
  std::function<void()> open;  ///< empty: the card is not a button
  std::optional<QString> identifier;
};

inline constexpr int glass_notice_max_width = 440;
inline constexpr double glass_notice_accessibility_radius = 22;

class GlassNotice : public QWidget {
 public:
  explicit GlassNotice(GlassNoticeContent content, QWidget* accessory = nullptr, QWidget* parent = nullptr);

  const GlassNoticeContent& content() const { return content_; }
  /// A new detail cross-fades from the old one (changing numerals).
  void set_detail(std::optional<QString> detail);

  ClampedText* title_text() const { return title_; }
  /// Null without a detail.
  ClampedText* detail_text() const { return detail_; }
  /// Null without an indicator.
  QWidget* indicator_view() const { return indicator_; }
  /// The button that runs `open`; null without one.
  QAbstractButton* open_button() const { return button_; }
  QWidget* accessory() const { return accessory_; }
  bool interactive() const { return button_ != nullptr; }
  /// The radius the card asks for: 1000 (a capsule) or 22 at accessibility sizes.
  double corner_radius() const;

  /// As wide as it may be: it takes the width it is offered, up to 440.
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow_text_size();
  void add_detail(const QString& text);
  GlassNoticeContent content_;
  QWidget* row_ = nullptr;
  ClampedText* title_ = nullptr;
  ClampedText* detail_ = nullptr;
  QWidget* indicator_ = nullptr;
  QAbstractButton* button_ = nullptr;
  QWidget* accessory_ = nullptr;
  QWidget* column_ = nullptr;
};

/// The round close button for a notice's accessory slot: the "xmark" symbol
/// (footnote size, semibold, secondary), 28 × 28, clickable over its circle,
/// named `label`.
class GlassNoticeDismissButton : public QAbstractButton {
 public:
  GlassNoticeDismissButton(QString label, std::function<void()> dismiss, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {28, 28}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
};

}  // namespace design_system
