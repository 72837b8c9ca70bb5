#include "ui_runtime/test_pump.hpp"

#include <QCoreApplication>
#include <QEvent>

#include "runtime/executor.hpp"
#include "ui_runtime/main_thread.hpp"
#include "ui_runtime/main_thread_executor.hpp"

namespace ui_runtime {

bool pump_until_idle(boost::asio::io_context* io, std::size_t max_rounds) {
  if (!check_main_thread("pump_until_idle")) return false;
  auto& context = MainThreadContext::instance();
  // Qt's own posted events (layout, update requests) are not counted anywhere
  // we can read, so a round is quiet only when it ran none of ours and two
  // passes over Qt's queue in a row left nothing of ours behind.
  std::size_t quiet_rounds = 0;
  for (std::size_t round = 0; round < max_rounds; ++round) {
    const auto before = context.executed();
    std::size_t ran = io != nullptr ? runtime::run_until_idle(*io) : 0;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    ran += context.executed() - before;
    const bool idle = ran == 0 && context.pending() == 0;
    quiet_rounds = idle ? quiet_rounds + 1 : 0;
    if (quiet_rounds >= 2) return true;
  }
  return false;
}

}  // namespace ui_runtime
