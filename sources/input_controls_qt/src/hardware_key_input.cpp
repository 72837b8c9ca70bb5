/*
 * Turns a view's key events into hardware key captures and repeats a held key on its own timing.
 * eventFilter builds the capture and passes it to press or release, which send it and start or
 * stop the repeat; losing focus goes through releaseHeld. These share held_, the latest key
 * pressed and not yet released, so there is a single key to send up when focus goes.
 */
#include "input_controls_qt/hardware_key_input.hpp"

#include <QKeyEvent>

#include "ui_runtime/main_thread_executor.hpp"

namespace input_controls_qt {

using input_controls::HardwareKeyCapture;
using input_controls::HardwareKeyModifiers;

std::optional<HardwareKeyCapture> captureOf(const QKeyEvent& event, HardwareKeyCapture::Phase phase) {
  const quint32 native = event.nativeScanCode();
  // Keeps the unsigned subtraction below from wrapping around. A scan code of 38, for example,
  // becomes event code 30, the A key.
  if (native < 8) return std::nullopt;
  auto usage = input_controls::hidUsageOfEvdevCode(native - 8);
  if (!usage) return std::nullopt;
  HardwareKeyModifiers modifiers;
  const auto m = event.modifiers();
  if (m & Qt::ShiftModifier) modifiers.insert(HardwareKeyModifiers::shift());
  if (m & Qt::ControlModifier) modifiers.insert(HardwareKeyModifiers::control());
  if (m & Qt::AltModifier) modifiers.insert(HardwareKeyModifiers::option());
  if (m & Qt::MetaModifier) modifiers.insert(HardwareKeyModifiers::command());
  HardwareKeyCapture capture;
  capture.characters = event.text().toStdString();
  // Qt gives the characters without modifiers only as the key's code.
  const int key = event.key();
  // Qt's codes for keys such as Escape or the arrows lie above the Unicode range and fall through
  // to the event's text. Letter keys carry the capital, so Key_A (0x41) is lowered to "a".
  if (key > 0 && key < 0x110000 && QChar::isPrint(static_cast<char32_t>(key))) {
    const char32_t code = static_cast<char32_t>(key);
    capture.charactersIgnoringModifiers = QString::fromUcs4(&code, 1).toLower().toStdString();
  } else {
    capture.charactersIgnoringModifiers = capture.characters;
  }
  capture.hidUsage = *usage;
  capture.modifiers = modifiers;
  capture.phase = phase;
  return capture;
}

HardwareKeyInput::HardwareKeyInput(QObject* view, input_controls::HardwareKeyRepeatConfiguration configuration,
                                   Send send)
    : QObject(view),
      view_(view),
      send_(std::move(send)),
      repeat_(configuration, ui_runtime::main_thread_executor()) {
  view_->installEventFilter(this);
}

// The repeat's callback uses this object, so it must not fire once destruction begins.
HardwareKeyInput::~HardwareKeyInput() { repeat_.stop(); }

bool HardwareKeyInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* key = static_cast<QKeyEvent*>(event);
      const bool down = event->type() == QEvent::KeyPress;
      // Covers releases marked as auto-repeat too; handling one would end the hold while the key
      // is still down.
      if (key->isAutoRepeat()) return true;  // our own repeat runs instead
      auto capture = captureOf(*key, down ? HardwareKeyCapture::Phase::Began : HardwareKeyCapture::Phase::Ended);
      if (!capture) return false;
      if (down) {
        press(std::move(*capture));
      } else {
        release(*capture);
      }
      return true;
    }
    case QEvent::FocusOut:
      releaseHeld();
      return false;
    default:
      return false;
  }
}

void HardwareKeyInput::press(HardwareKeyCapture capture) {
  // A new key takes over the repeat, so the previous one is sent up first. Pressing the same key
  // again skips this.
  if (held_ && held_->hidUsage != capture.hidUsage) releaseHeld();
  send_(capture);
  held_ = capture;
  HardwareKeyCapture repeated = capture;
  repeated.phase = HardwareKeyCapture::Phase::Repeated;
  // The callback runs after this function has returned, so it holds its own copy of the capture.
  repeat_.press(capture.hidUsage, [this, repeated] { send_(repeated); });
}

void HardwareKeyInput::release(const HardwareKeyCapture& capture) {
  repeat_.release(capture.hidUsage);
  // Releasing an earlier key leaves the newer one held.
  if (held_ && held_->hidUsage == capture.hidUsage) held_.reset();
  send_(capture);
}

void HardwareKeyInput::releaseHeld() {
  repeat_.stop();
  if (!held_) return;
  HardwareKeyCapture up = *held_;
  up.phase = HardwareKeyCapture::Phase::Ended;
  // Cleared before sending, so a send that leads back here finds nothing held and does not send a
  // second release.
  held_.reset();
  send_(up);
}

}  // namespace input_controls_qt
