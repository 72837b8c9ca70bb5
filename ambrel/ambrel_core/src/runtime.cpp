#include "ambrel_core/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace ambrel_core::engine_runtime {
namespace {

std::atomic<std::thread::id> runtime_thread_id{};

struct Runtime {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  Runtime() {
    thread = std::thread([this] {
      runtime_thread_id.store(std::this_thread::get_id());
      pthread_setname_np(pthread_self(), "ambrel-core");
      // Runs for the life of the process; a failure of one handler ends only
      // that handler.
      for (;;) {
        try {
          io.run();
          io.restart();
        } catch (...) {
        }
      }
    });
    thread.detach();
  }
};

Runtime& instance() {
  // Never destroyed: the thread runs until the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

boost::asio::io_context& context() {
  return instance().io;
}

boost::asio::any_io_executor executor() {
  return instance().io.get_executor();
}

bool on_runtime_thread() {
  return runtime_thread_id.load() == std::this_thread::get_id();
}

}  // namespace ambrel_core::engine_runtime
