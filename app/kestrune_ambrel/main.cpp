// kestrune-ambrel: hosts this computer while the owner keeps the reach switch
// on. With a display it runs the tray and the share window; `--headless` (or
// no display) runs the hosting service alone (servers, tests, benchmarks).
// `--redeem <link>` opens the redeem window for an invitation link: in the
// copy that runs already when there is one (handed over the session bus),
// else in this one.
//
// A second start leaves with status 1, touching nothing; with a display it
// first asks the running copy to show its tray icon again.
//
// SIGTERM is blocked before any thread starts and read as an event: the
// program then announces its leaving (bounded), flushes its log and ends with
// _exit(0), so no static object is destroyed under threads that still run.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <future>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <QApplication>
#include <QLocale>
#include <QSessionManager>
#include <QTimeZone>

#include "ambrel_app/app_delegate.hpp"
#include "ambrel_app/app_handover.hpp"
#include "ambrel_hosting/instance_lock.hpp"
#include "ambrel_hosting/serving.hpp"
#include "ambrel_hosting/standalone.hpp"
#include "diagnostics/log.hpp"
#include "kestrune_ambrel/version.hpp"
#include "runtime/executor.hpp"
#include "runtime/signals.hpp"
#include "this_machine/this_mac.hpp"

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

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: kestrune-ambrel [--headless | --redeem <link> | --version]\n");
  leave(2);
}

// The tray application, once this copy holds the instance lock.
[[noreturn]] void run_tray(int argc, char** argv, runtime::Executor ex, ambrel_hosting::InstanceLock& lock,
                           std::optional<std::string> redeem) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("Kestrune Ambrel");

  const bool helper_running =
      run_to_end(ex, ambrel_hosting::InstanceLock::main_product_helper_running(dbus::BusAddress::session(), ex));
  ambrel_app::ThisComputer computer;
  if (!helper_running) {
    const auto facts = run_to_end(ex, this_machine::ThisMac::read(this_machine::Sources{}, ex));
    computer = {facts.name, facts.model};
  }
  ambrel_app::AppServices services{
      .start_hosting =
          [ex] {
            boost::asio::co_spawn(ex, ambrel_hosting::start_standalone(ex), [](std::exception_ptr e) {
              if (!e) return;
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& failure) {
                logger().fault("Kestrune Ambrel stopped: {}", failure.what());
              } catch (...) {
                logger().fault("Kestrune Ambrel stopped");
              }
              leave(1);
            });
          },
      .announce_leaving = [] { return ambrel_hosting::announce_leaving(); },
      .exit = [](int status) { QCoreApplication::exit(status); },
  };
  ambrel_app::AmbrelAppDelegate delegate(std::move(services), std::move(computer),
                                         ambrel_invites_feature::TextLocale::system(), ex);
  // The session ending quits like the menu's Quit.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&delegate](QSessionManager&) {
    delegate.request_quit();
  });
  delegate.launch(helper_running);

  std::optional<dbus::Export> handover;
  if (!helper_running) {
    if (const auto& connection = lock.name_connection()) {
      ambrel_app::HandoverRequests requests{
          .show_menu_bar_item =
              [&delegate] {
                QMetaObject::invokeMethod(qApp, [&delegate] { delegate.show_menu_bar_item(); }, Qt::QueuedConnection);
              },
          .redeem =
              [&delegate](std::string link) {
                QMetaObject::invokeMethod(
                    qApp, [&delegate, link = std::move(link)] { delegate.open_redeem(link); }, Qt::QueuedConnection);
              },
      };
      auto served = run_to_end(ex, ambrel_app::serve_handover(*connection, std::move(requests)));
      if (served) {
        handover = std::move(*served);
      } else {
        logger().error("A second start cannot reach this copy: {}", served.error().report());
      }
    }
    if (redeem) delegate.open_redeem(*redeem);
  }
  const int status = app.exec();
  leave(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first thread: every thread inherits the mask, so only the reader below takes it.
  runtime::block_signals({SIGTERM});

  bool headless = false;
  std::optional<std::string> redeem;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("Kestrune Ambrel %s\n", kestrune_ambrel::kVersion);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--redeem" && i + 1 < argc && !redeem) {
      redeem = std::string(argv[++i]);
    } else {
      usage();
    }
  }
  if (headless && redeem) usage();
  const bool tray = !headless && has_display();
  if (redeem && !tray) {
    std::fprintf(stderr, "kestrune-ambrel: --redeem needs a display\n");
    leave(2);
  }

  auto ex = runtime::application_pool().executor();
  auto lock = run_to_end(ex, ambrel_hosting::claim_instance(ex));
  if (!lock) {
    if (redeem) {
      auto handed = run_to_end(ex, ambrel_app::hand_over_redeem(dbus::BusAddress::session(), ex, *redeem));
      if (handed) leave(0);
      logger().error("The running copy did not take the invitation: {}", handed.error().report());
    } else if (tray) {
      auto asked = run_to_end(ex, ambrel_app::ask_to_show_menu_bar_item(dbus::BusAddress::session(), ex));
      if (!asked) logger().notice("The running copy did not answer: {}", asked.error().report());
    }
    logger().error("{}", ambrel_hosting::InstanceLock::kAlreadyRunning);
    leave(1);
  }
  boost::asio::co_spawn(ex, leave_on_termination(), boost::asio::detached);
  if (tray) run_tray(argc, argv, ex, *lock, std::move(redeem));
  try {
    run_to_end(ex, ambrel_hosting::start_standalone(ex));
  } catch (const std::exception& e) {
    logger().fault("Kestrune Ambrel stopped: {}", e.what());
    leave(1);
  }
  leave(0);
}
