#pragma once
// GlassNoticeStack lays notices out one under another, centred, 8 apart, inset
// 8 at the top and 16 at the sides (each notice as wide as it may be, at most
// the stack's width less the sides), and animates every change of the list of
// identities (a notice added, removed or moved):
//
// - arriving notices move in from above the top edge while fading in, leaving
//   ones move out that way while fading out, the others move to their new
//   places; all on the spring x(t) = 1 − (1 + ωt)e^(−ωt), ω = 2π / 0.35 s;
// - under Reduce Motion, arriving and leaving notices only fade and everything
//   eases in and out over 0.2 s.
//
// A change during an animation starts from what is shown at that moment.
// Time comes from the frame ticker (kit clock). A leaving notice is deleted
// once it has gone.
//
// Threads: main thread. The stack owns the notices handed to it.

#include <QString>
#include <QWidget>

#include <map>
#include <optional>
#include <vector>

#include "runtime/clock.hpp"
#include "ui_runtime/frame_ticker.hpp"

class QGraphicsOpacityEffect;

namespace design_system {

inline constexpr double notice_stack_spring_response = 0.35;
inline constexpr std::chrono::milliseconds notice_stack_fade{200};

class GlassNoticeStack : public QWidget {
 public:
  struct Item {
    QString id;
    QWidget* notice;  ///< a new widget for a new id; the one already shown (or null) for a known id
  };

  explicit GlassNoticeStack(QWidget* parent = nullptr);
  ~GlassNoticeStack() override;

  /// The notices, top to bottom. A known id keeps its widget unless given a new one.
  void set_notices(std::vector<Item> items);

  std::vector<QString> ids() const;
  /// The widget shown for `id` (a leaving one until it has gone); null when none.
  QWidget* notice(const QString& id) const;
  /// Where `id` rests when the animation is over, in stack coordinates.
  QRect resting_geometry(const QString& id) const;
  /// The opacity `id` is shown with now.
  double opacity(const QString& id) const;
  bool animating() const { return subscription_.active(); }

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A notice sits in a holder of its own, which carries the fade, so a notice
  // may keep a graphics effect of its own.
  struct Entry {
    QString id;
    QWidget* holder = nullptr;
    QWidget* notice = nullptr;
    bool leaving = false;
    QRect target;  ///< where it rests (for a leaving one: where it was)
    double from_y = 0, to_y = 0, y = 0;
    double from_opacity = 1, to_opacity = 1, opacity = 1;
  };
  /// The resting rectangles of the present notices at `width`, in order.
  std::vector<QRect> layout_for(int width) const;
  void retarget();
  void on_frame(const ui_runtime::FrameTime& time);
  void settle();
  static void apply(Entry& entry);
  Entry* find(const QString& id);
  const Entry* find(const QString& id) const;

  std::vector<Entry> entries_;  ///< present notices in order, then leaving ones
  runtime::Instant start_{};
  bool reduce_ = false;
  ui_runtime::FrameTicker::Subscription subscription_;
};

}  // namespace design_system
