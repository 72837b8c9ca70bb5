#pragma once
// Hardware keys of a remote-session view: an event filter that turns Qt's key
// events into captures and repeats held keys itself.
//
// Qt's own auto-repeats are dropped (the repeat comes from the controller, at
// the configured delay and rate, on the dependency clock). A press sends the
// capture with phase began and starts the repeat (phase repeated); a release
// sends ended and stops it. When the view loses focus the repeat stops and
// the held key is sent up, so the remote does not see a key stuck down.
//
// hidUsage comes from the native scan code (X11 and Wayland report the Linux
// input event code plus 8); keys without a usage are passed on to the view.
//
// Threads: main thread.

#include <QObject>
#include <functional>
#include <optional>

#include "input_controls/hardware_key.hpp"
#include "input_controls/hardware_key_repeat.hpp"

class QKeyEvent;

namespace input_controls_qt {

/// The capture of a Qt key event; nothing for a key without a HID usage.
std::optional<input_controls::HardwareKeyCapture> captureOf(const QKeyEvent& event,
                                                            input_controls::HardwareKeyCapture::Phase phase);

class HardwareKeyInput final : public QObject {
 public:
  using Send = std::function<void(const input_controls::HardwareKeyCapture&)>;

  /// Filters `view`'s key and focus events from now on.
  HardwareKeyInput(QObject* view, input_controls::HardwareKeyRepeatConfiguration configuration, Send send);
  ~HardwareKeyInput() override;

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void press(input_controls::HardwareKeyCapture capture);
  void release(const input_controls::HardwareKeyCapture& capture);
  void releaseHeld();

  QObject* view_;
  Send send_;
  input_controls::HardwareKeyRepeatController<std::int64_t> repeat_;
  std::optional<input_controls::HardwareKeyCapture> held_;
};

}  // namespace input_controls_qt
