/*
 * Moves work to the main thread by wrapping it in a Qt event posted to a single receiver object
 * living there. post() counts the item as pending, the receiver takes it out and runs it, and
 * deleting the event lowers the count. The counters belong to the context, so it must outlive its
 * receiver and the queued events.
 */
#include "ui_runtime/main_thread_executor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "diagnostics/issue.hpp"

namespace ui_runtime {

namespace {

const QEvent::Type work_event_type = static_cast<QEvent::Type>(QEvent::registerEventType());

// Carries one work item through Qt's posted-event queue. The count of pending
// work drops when the event goes, whether it ran or was dropped with the
// application.
class WorkEvent final : public QEvent {
 public:
  WorkEvent(std::unique_ptr<MainThreadContext::Work> work, std::atomic<std::size_t>& pending)
      : QEvent(work_event_type), work_(std::move(work)), pending_(&pending) {}
  ~WorkEvent() override { pending_->fetch_sub(1, std::memory_order_acq_rel); }
  WorkEvent(const WorkEvent&) = delete;
  WorkEvent& operator=(const WorkEvent&) = delete;

  std::unique_ptr<MainThreadContext::Work> take() { return std::move(work_); }

 private:
  std::unique_ptr<MainThreadContext::Work> work_;
  std::atomic<std::size_t>* pending_;
};

}  // namespace

class Receiver final : public QObject {
 public:
  explicit Receiver(std::atomic<std::size_t>& executed) : executed_(&executed) {}

  bool event(QEvent* e) override {
    if (e->type() != work_event_type) return QObject::event(e);
    if (auto work = static_cast<WorkEvent*>(e)->take()) {
      // The item still counts as pending while it runs, since Qt deletes the event only after this
      // handler returns.
      work->run();
      executed_->fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
  }

 private:
  std::atomic<std::size_t>* executed_;
};

MainThreadContext& MainThreadContext::instance() {
  static MainThreadContext* context = [] {
    if (QCoreApplication::instance() == nullptr) {
      diagnostics::report_issue("The main-thread executor was used before the QApplication existed");
    }
    return new MainThreadContext();  // lives until the process ends: executors may outlive main()
  }();
  return *context;
}

MainThreadContext::MainThreadContext() : receiver_(new Receiver(executed_)) {
  // The first use may come from another thread, and Qt delivers posted events on the receiver's
  // thread.
  if (auto* app = QCoreApplication::instance()) receiver_->moveToThread(app->thread());
}

MainThreadContext::~MainThreadContext() {
  // Asio's services end first, while the receiver can still accept posts. Deleting the receiver
  // then drops its queued events, which lower pending_ while it still exists.
  shutdown();
  destroy();
  delete receiver_;
}

void MainThreadContext::post(std::unique_ptr<Work> work) {
  // Counted before posting: the main thread could otherwise finish the item first and take the
  // unsigned count below zero.
  pending_.fetch_add(1, std::memory_order_acq_rel);
  QCoreApplication::postEvent(receiver_, new WorkEvent(std::move(work), pending_));
}

runtime::Executor main_thread_executor() {
  return MainThreadContext::instance().get_executor();
}

}  // namespace ui_runtime
