/*
 * Provides the single thread on which the engine's coroutines run, made on first use, and starts
 * detached tasks there. spawn wraps a task in reported, because nobody awaits a detached task and
 * its exception would otherwise go unnoticed.
 */
#include "runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <string>

#include "diagnostics/issue.hpp"
#include "runtime/errors.hpp"

namespace ambrel_core::engine_runtime {
namespace {

runtime::Awaitable<void> reported(runtime::Awaitable<void> task, std::source_location where) {
  try {
    co_await std::move(task);
  } catch (...) {
    const auto e = std::current_exception();
    // Cancellation is an ordinary way for a task to end, so it is not reported.
    if (runtime::is_cancellation(e)) co_return;
    std::string what = "an engine task failed";
    try {
      // Rethrown only to reach its text; something that is not a std::exception leaves the general
      // sentence.
      std::rethrow_exception(e);
    } catch (const std::exception& caught) {
      what += ": ";
      what += caught.what();
    } catch (...) {
    }
    diagnostics::report_issue(what, where);
  }
}

}  // namespace

runtime::SingleThreadRuntime& instance() {
  // Never destroyed: the thread runs until the process ends, and tasks may
  // still hold engine objects when static destructors run.
  static runtime::SingleThreadRuntime* rt = [] {
    auto* made = new runtime::SingleThreadRuntime();
    // Posted, because pthread_self must run on the runtime's thread to name that one and not the
    // caller's.
    boost::asio::post(made->context(), [] { pthread_setname_np(pthread_self(), "ambrel-core"); });
    return made;
  }();
  return *rt;
}

boost::asio::io_context::executor_type executor() {
  return instance().context().get_executor();
}

void spawn(runtime::Awaitable<void> task, std::source_location where) {
  runtime::spawn<void>(executor(), reported(std::move(task), where)).detach();
}

}  // namespace ambrel_core::engine_runtime
