/*
 * Makes display links that tick at the rate of a view's screen. The factory looks up the screen on
 * each call and turns its rate into a period on the main thread.
 */
#include "input_controls_qt/screen_display_link.hpp"

#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "ui_runtime/main_thread_executor.hpp"

namespace input_controls_qt {

double frameRate(double reported) noexcept {
  // Comes before the clamp, which would let NaN through and raise a negative rate to 30 instead of
  // 60.
  if (!std::isfinite(reported) || reported <= 0) return 60;
  return std::clamp(reported, 30.0, 240.0);
}

input_controls::DisplayLinkFactory screenDisplayLink(const QWidget* view) {
  return [view](input_controls::DisplayLinkCallback callback) -> std::unique_ptr<input_controls::DisplayLink> {
    const QScreen* screen = view ? view->screen() : nullptr;
    const double rate = frameRate(screen ? screen->refreshRate() : 0);
    const auto period = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(1.0 / rate));
    return input_controls::runtimeDisplayLink(ui_runtime::main_thread_executor(), period)(std::move(callback));
  };
}

}  // namespace input_controls_qt
