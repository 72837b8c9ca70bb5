/*
 * Reports a widget's size once it has stayed the same for settle_delay while visible. Showing or
 * resizing the view starts a wait and hiding it drops the wait. Each restart takes a new
 * generation number, and only the run that holds the current one may call the action.
 */
#include "design_system/settled_size.hpp"

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <optional>

#include "runtime/time.hpp"
#include "ui_runtime/main_thread.hpp"
#include "ui_runtime/main_thread_executor.hpp"

namespace design_system {

namespace {

class SettledSizeChange final : public QObject {
 public:
  SettledSizeChange(QWidget* view, std::function<void(QSizeF)> action)
      : QObject(view), view_(view), action_(std::move(action)) {
    view->installEventFilter(this);
    // A view that is already visible sends no Show event, so its first wait starts here.
    if (view->isVisible()) restart(QSizeF(view->size()));
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != view_) return false;
    switch (event->type()) {
      case QEvent::Show:
        restart(QSizeF(view_->size()));
        break;
      case QEvent::Resize:
        // A resize to the size already being waited for leaves the running delay alone.
        if (view_->isVisible() && (!pending_ || *pending_ != QSizeF(view_->size()))) restart(QSizeF(view_->size()));
        break;
      case QEvent::Hide:
        cancel();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void cancel() {
    wait_.reset();
    pending_.reset();
    ++generation_;
  }

  void restart(QSizeF size) {
    // Cancelling first moves the generation on, say from 4 to 5; this run then holds 5, and a
    // later restart makes it 6, which silences this one.
    cancel();
    pending_ = size;
    const auto generation = generation_;
    QPointer<SettledSizeChange> self(this);
    wait_.emplace(runtime::spawn<void>(
        ui_runtime::main_thread_executor(),
        [](QPointer<SettledSizeChange> me, QSizeF s, std::uint64_t g) -> runtime::Awaitable<void> {
          co_await runtime::sleep(settle_delay);
          // A superseded or cancelled run may still resume once; it reports nothing.
          if (me && me->generation_ == g) me->settled(s);
        }(self, size, generation)));
  }

  void settled(QSizeF size) {
    pending_.reset();
    if (action_) action_(size);
  }

  QWidget* view_;
  std::function<void(QSizeF)> action_;
  std::optional<QSizeF> pending_;
  std::uint64_t generation_ = 0;
  std::optional<runtime::Task<void>> wait_;
};

}  // namespace

void on_settled_size_change(QWidget* view, std::function<void(QSizeF)> action) {
  if (!ui_runtime::check_main_thread("on_settled_size_change")) return;
  new SettledSizeChange(view, std::move(action));
}

}  // namespace design_system
