// kestrune-ambrel: hosts this computer while the owner keeps the reach switch
// on. `--headless` runs the hosting service without the tray (machines
// without a display, tests, benchmarks).
//
// SIGTERM is blocked before any thread starts and read as an event: the
// program then announces its leaving (bounded), flushes its log and ends with
// _exit(0), so no static object is destroyed under threads that still run.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ambrel_hosting/serving.hpp"
#include "ambrel_hosting/standalone.hpp"
#include "diagnostics/log.hpp"
#include "kestrune_ambrel/version.hpp"
#include "runtime/executor.hpp"
#include "runtime/signals.hpp"

namespace {

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "Ambrel"};
  return log;
}

[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

runtime::Awaitable<void> leave_on_termination() {
  // Named before they are awaited: docs/compiler-notes.md, "A temporary in a `co_await`
  // expression is destroyed twice when the coroutine throws later".
  auto termination = runtime::wait_for_signal({SIGTERM});
  const int signal = co_await std::move(termination);
  const auto start = std::chrono::steady_clock::now();
  auto leaving = ambrel_hosting::announce_leaving();
  co_await std::move(leaving);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logger().notice("Kestrune Ambrel left on signal {} after announcing its leaving in {} ms", signal, took);
  leave(0);
}

template <class T>
T run_to_end(runtime::Executor ex, runtime::Awaitable<T> op) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(ex, std::move(op), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return result.get();
}

void run_to_end(runtime::Executor ex, runtime::Awaitable<void> op) {
  std::promise<void> done;
  auto result = done.get_future();
  boost::asio::co_spawn(ex, std::move(op), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  result.get();
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first thread: every thread inherits the mask, so only the reader below takes it.
  runtime::block_signals({SIGTERM});

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("Kestrune Ambrel %s\n", kestrune_ambrel::kVersion);
      return 0;
    }
    if (arg != "--headless") {
      std::fprintf(stderr, "usage: kestrune-ambrel [--headless | --version]\n");
      return 2;
    }
  }
  // The tray comes with the menu-bar views; until then every start runs the hosting service alone.

  auto ex = runtime::application_pool().executor();
  auto lock = run_to_end(ex, ambrel_hosting::claim_instance(ex));
  if (!lock) {
    logger().error("{}", ambrel_hosting::InstanceLock::kAlreadyRunning);
    leave(1);
  }
  boost::asio::co_spawn(ex, leave_on_termination(), boost::asio::detached);
  try {
    run_to_end(ex, ambrel_hosting::start_standalone(ex));
  } catch (const std::exception& e) {
    logger().fault("Kestrune Ambrel stopped: {}", e.what());
    leave(1);
  }
  leave(0);
}
