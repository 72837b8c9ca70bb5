#pragma once
// ConnectingFieldView: the full-window backdrop shown while a connection is
// being made. A field drawn by our colour function (field_shading.hpp) from the
// arguments of ConnectingFieldModel, a level that follows `progress`, a title
// that rises into place while it fades in, and waves the user sows by clicking
// or dragging (touches arrive as mouse events).
//
// Time: t is the kit clock's wall time minus the moment the view was first
// shown. While visible it redraws on the frame ticker at most 120 times a second;
// under Reduce Motion it subscribes to nothing, draws t = 4 (title shown, fades
// complete, level floor 1/3), ignores clicks and drags and redraws only when an
// input changes.
//
// The title (Title 3, semibold, white at 0.92) is shown verbatim and names the
// field, which is one accessible element.
//
// Threads: main thread.

#include <QString>
#include <QWidget>

#include <optional>

#include "design_system/connecting_field_model.hpp"
#include "ui_runtime/frame_ticker.hpp"

namespace design_system {

class ConnectingFieldView : public QWidget {
 public:
  /// The shortest interval between two redraws.
  static constexpr runtime::Duration minimum_frame_interval{8'333'334};  // ⌈1/120 s⌉

  /// `pattern` offsets the slow pattern phase (reduced into [0, 3)); without
  /// one each field starts somewhere else at random.
  ConnectingFieldView(QString title, double progress, QWidget* parent = nullptr,
                      std::optional<float> pattern = std::nullopt);

  const QString& title() const { return title_; }
  void set_title(QString title);
  double progress() const;
  /// A change (an equal value is none) eases the level over 0.8 s from where it is.
  void set_progress(double progress);

  /// The state, once the view has been shown (its clock starts then).
  const std::optional<ConnectingFieldModel>& model() const { return model_; }
  /// The t of the frame shown now.
  double time() const { return time_; }
  /// The colour function's arguments for the frame shown now.
  std::array<ShaderArgument, ConnectingFieldModel::argument_count> arguments() const;
  /// Frames taken from the ticker so far.
  std::uint64_t frames() const { return frames_; }
  /// Whether it follows the frame ticker now.
  bool animating() const { return subscription_.active(); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void follow_environment();
  void on_frame(const ui_runtime::FrameTime& time);
  runtime::WallTime now() const;
  QString title_;
  double initial_progress_;
  float pattern_;
  std::optional<ConnectingFieldModel> model_;
  double time_ = 0;
  std::uint64_t frames_ = 0;
  bool dragging_ = false;
  QImage field_;
  std::array<ShaderArgument, ConnectingFieldModel::argument_count> field_arguments_{};
  ui_runtime::FrameTicker::Subscription subscription_;
};

}  // namespace design_system
