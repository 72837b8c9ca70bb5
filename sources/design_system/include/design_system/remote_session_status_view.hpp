#pragma once
// RemoteSessionStatusView: the status card of a remote-session window (a
// title, an optional message, a badge, an optional support code and an
// optional primary action), as a compact notice or a prominent card.
//
// Fits or scrolls: the card sits in a frameless scroll area that shows a
// vertical bar only when the card, at the width it is given, is taller than the
// space (its height for that width decides).
//
// Compact: a GlassNotice with the title, the message and the code joined by a
// line feed as its detail (none when both are absent or that text is empty),
// the symbol tinted red when critical (untinted when neutral) or a spinner, P
// as its identifier, and the action as a small button in the accessory slot.
//
// Prominent: a column (spacing 16, inset 24) of a header (spacing 12) with a
// 44 × 44 badge (the symbol or a compact spinner in red when critical, else the
// primary colour, over a circle of that colour at 0.12; it keeps its size at
// every text size) and the title (Title 3 semibold); the message (body,
// secondary, at full height); and, with a code or an action, a footer: a
// divider, then the code block ("Support Code" in caption, the code in caption
// monospaced medium, selectable, one accessible element named "Support Code " +
// code), a spacer of at least 16 and the action (regular size). At
// accessibility text sizes the footer stacks vertically and the action spans
// the card. The card is at most 480 wide, on our material with radius 24 and
// its outline, with a black shadow at 0.2, blur 20, 8 below.
//
// Identifiers (objectName), P being the prefix: P + "-primary-action" (both
// forms), P + "-title", "-message", "-code" (prominent); the compact notice's
// title and detail carry P + "-title" and P + "-message" as any notice does.
//
// RemoteDesktopToolbarGroupStyle lives in toolbar_group_style.hpp.
//
// Threads: main thread.

#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace design_system {

class RemoteSessionStatusView : public QWidget {
 public:
  struct Action {
    std::function<void()> perform;
    QString title;
  };

  /// A symbol (by name) or a spinner; equal by case and symbol name.
  struct Indicator {
    std::optional<QString> symbol_name;  ///< none: the spinner
    static Indicator symbol(QString name) { return {std::move(name)}; }
    static Indicator progress() { return {std::nullopt}; }
    friend bool operator==(const Indicator&, const Indicator&) = default;
  };

  enum class Presentation { Compact, Prominent };
  enum class Tone { Critical, Neutral };

  struct Fields {
    QString accessibility_identifier_prefix;
    std::optional<Action> action;
    Indicator indicator = Indicator::progress();
    std::optional<QString> message;
    Presentation presentation = Presentation::Prominent;
    std::optional<QString> support_code;
    QString title;
    Tone tone = Tone::Neutral;
  };

  static constexpr int card_max_width = 480;

  explicit RemoteSessionStatusView(Fields fields, QWidget* parent = nullptr);

  const Fields& fields() const { return fields_; }
  QScrollArea* scroll_area() const { return scroll_; }
  /// The notice (compact) or the card (prominent).
  QWidget* card() const { return card_; }
  /// Whether the vertical scroll bar shows now.
  bool scrolls() const;
  /// The compact notice's detail for these fields (none when empty).
  static std::optional<QString> compact_detail(const Fields& fields);

  /// The card's own size: the view asks for no more than the card needs.
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  QWidget* make_compact(QWidget* parent);
  QWidget* make_prominent(bool large, QWidget* parent);
  Fields fields_;
  QScrollArea* scroll_;
  QWidget* card_ = nullptr;
  bool built_large_ = false;
};

}  // namespace design_system
