/*
 * Compares the calling thread with the one the application object belongs to, and reports a
 * mismatch at the caller's own source location.
 */
#include "ui_runtime/main_thread.hpp"

#include <QCoreApplication>
#include <QThread>

#include <string>

#include "diagnostics/issue.hpp"

namespace ui_runtime {

bool is_main_thread() noexcept {
  auto* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

bool check_main_thread(std::string_view what, std::source_location loc) {
  if (is_main_thread()) return true;
  diagnostics::report_issue(std::string(what) + " must be called on the main thread", loc);
  return false;
}

}  // namespace ui_runtime
