#pragma once
// The Qt main thread: the one thread on which widgets, view state and their
// handlers live. Entry points that must run there check it and report an issue
// (diagnostics::report_issue) when called from elsewhere; they never stop the
// program.

#include <source_location>
#include <string_view>

namespace ui_runtime {

/// True on the thread that owns the QCoreApplication. False when there is none.
bool is_main_thread() noexcept;

/// Reports the issue "<what> must be called on the main thread" when called
/// elsewhere; returns whether the caller is on the main thread, so an entry
/// point can refuse to go on.
bool check_main_thread(std::string_view what, std::source_location loc = std::source_location::current());

}  // namespace ui_runtime
