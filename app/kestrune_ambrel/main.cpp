// kestrune-ambrel: hosts this computer while the owner keeps the reach switch
// on. With a display it runs the tray and the share window; `--headless` (or
// no display) runs the hosting service alone (servers, tests, benchmarks).
// `--redeem <link>` (or `--redeem -`, the link on standard input) opens the
// redeem window for an invitation link: in the copy that runs already when
// there is one (handed over the session bus), else in this one.
//
// It runs as the desktop user whose computer it shares: a start as root goes
// on as the user who called sudo, or is refused (desktop_user.hpp).
//
// A second start touches nothing. With a display it asks the running copy to
// show its tray icon again (or its window "Share This Computer", where no tray
// shows the icon), says in a notice which, and leaves with status 0; when that
// copy cannot be asked, or without a display, it leaves with status 1.
//
// SIGTERM and SIGINT (Ctrl+C) are blocked before any thread starts and read
// as events: the program then announces its leaving (bounded), flushes its
// log and ends with _exit(0), so no static object is destroyed under threads
// that still run.
#include "desktop_user.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include <QApplication>
#include <QLocale>
#include <QSessionManager>
#include <QTimeZone>

#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_app/app_delegate.hpp"
#include "ambrel_app/app_handover.hpp"
#include "ambrel_app/invite_link.hpp"
#include "ambrel_hosting/instance_lock.hpp"
#include "ambrel_hosting/serving.hpp"
#include "ambrel_hosting/standalone.hpp"
#include "diagnostics/log.hpp"
#include "kestrune_ambrel/version.hpp"
#include "runtime/executor.hpp"
#include "runtime/signals.hpp"
#include "this_machine/this_machine.hpp"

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

// What the user asked for on the command line is answered on standard error, where they look;
// the log (the journal, when there is one) gets the same line.
template <class... Args>
void tell(diagnostics::Level level, fmt::format_string<Args...> format, Args&&... args) {
  const auto text = fmt::format(format, std::forward<Args>(args)...);
  logger().log(level, "{}", text);  // on standard error itself when there is no journal
  if (diagnostics::active_sink() == diagnostics::LogSink::Journal) std::fprintf(stderr, "%s\n", text.c_str());
}

// The program's last line: how it ended (`how`: "left on signal 15", "quit") and how its leaving
// announcement went.
void say_left(const std::string& how, ambrel_hosting::LeavingAnnouncement told, long long took) {
  using ambrel_hosting::LeavingAnnouncement;
  switch (told) {
    case LeavingAnnouncement::Announced:
      logger().notice("Kestrune Ambrel {} after announcing its leaving in {} ms", how, took);
      break;
    case LeavingAnnouncement::NothingHosted:
      logger().notice("Kestrune Ambrel {}; it hosted nothing, so it had no leaving to announce", how);
      break;
    case LeavingAnnouncement::Failed:
      logger().notice("Kestrune Ambrel {}; announcing its leaving failed after {} ms", how, took);
      break;
    case LeavingAnnouncement::TimedOut:
      logger().notice("Kestrune Ambrel {}; announcing its leaving was given up after {} ms", how, took);
      break;
  }
}

// The leaving announcement, then the last line.
runtime::Awaitable<void> announce_then_say(std::string how) {
  const auto start = std::chrono::steady_clock::now();
  auto leaving = ambrel_hosting::leaving_announcement();
  const auto told = co_await std::move(leaving);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  say_left(how, told, took);
}

runtime::Awaitable<void> leave_on_termination() {
  // Named before they are awaited: docs/compiler-notes.md, "A temporary in a `co_await`
  // expression is destroyed twice when the coroutine throws later".
  auto termination = runtime::wait_for_signal({SIGTERM, SIGINT});
  const int signal = co_await std::move(termination);
  auto leaving = announce_then_say("left on signal " + std::to_string(signal));
  co_await std::move(leaving);
  leave(0);
}

// Main's own coroutines (these, the hosting service and the signal reader) run on a strand of the
// pool, never on the pool's executor itself: the kit's waits (a timeout, a select) run their
// branches on the caller's executor and keep their bookkeeping unguarded, so on the bare pool two
// branches ending on two threads could lose the wake-up and leave the caller waiting for ever.
// The one spawn of this file: `done` gets the coroutine's failure, or null when it ended.
void spawn_serialised(runtime::Executor ex, runtime::Awaitable<void> op, std::function<void(std::exception_ptr)> done) {
  boost::asio::co_spawn(runtime::serialised(ex), std::move(op), std::move(done));
}

void run_to_end(runtime::Executor ex, runtime::Awaitable<void> op) {
  std::promise<void> done;
  auto result = done.get_future();
  spawn_serialised(ex, std::move(op), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  result.get();
}

// `value` lives on the blocked caller's stack, which outlasts the coroutine; the kit's one
// value-keeping coroutine per value type stores into it.
template <class T>
T run_to_end(runtime::Executor ex, runtime::Awaitable<T> op) {
  std::optional<T> value;
  run_to_end(ex, runtime::detail::store_into<T>(std::move(op), &value));
  return std::move(*value);
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

constexpr const char* kUsage =
    "usage: kestrune-ambrel [--headless | --redeem <link> | --redeem - | --version | --help]\n";

// A command line the program cannot follow: why, then the usage; status 2.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "kestrune-ambrel: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  leave(2);
}

[[noreturn]] void help() {
  std::fputs(kUsage, stdout);
  std::fputs(R"(
Hosts this computer while "Reach This Computer from Anywhere" is on: admits the owner's devices and
invited guests and carries their sessions to services that listen on this computer at 127.0.0.1:
an SSH server on TCP port 22 (Terminal and Files) and a screen-sharing (VNC) server on TCP port
5900 (Screen Sharing). It starts neither of them: install and start them yourself (the
openssh-server package, say); the Share window offers only the services that answer.
As a guest, --redeem accepts an invitation: the host admits you and the grant (the computer, its
name, the services and until when) is kept in the directory below. It opens no session and
lists no computer shared with this one: connecting takes Kestrune, the product's client, which
is not part of Kestrune Ambrel.
Name a relay and a discovery relay below: for trying it, scripts/setup.sh servers in its source
tree starts its own and prints the three lines to set.
Run it as the desktop user whose computer it shares, not as root (only installing needs root);
started through sudo it runs as the user who called sudo.

Options:
  (none)           the tray and the "Share This Computer" window with a display; as --headless
                   without one
  --headless       host this computer without any window
  --redeem <link>  open an invitation link (in the copy that runs already, when one does; needs a
                   display). A link on the command line is kept in the shell's history and sudo's
                   log, and other users see it in the list of processes until it starts: prefer
                   --redeem -
  --redeem -       the same, reading the link from standard input
  --version        print the version
  --help           print this text

Environment:
  KR_RELAYS                   relay server URLs (https://...), separated by commas or spaces;
                              without it the built-in placeholders reach no one
  KR_DISCOVERY_RELAY          the discovery relay's URL, where this computer publishes its
                              addresses and peers look them up; without it nothing is published
  KR_STAGING_DISCOVERY_RELAY  the staging discovery relay, used when PELLOK_FORCE_STAGING_RELAYS
                              is set
  KR_EXTRA_ROOTS              a PEM file of further certificate authorities to trust towards
                              the relays and the discovery relay
  KR_LOG_LEVEL                debug, info (default), notice, warning, error or fault
  KR_ERROR_LOCATIONS          1: errors and faults in the log name the source line they come from
  KR_RUN_AS_ROOT              1: run as root all the same, where root is the only user (a
                              container)
  XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, HOME
                              where the files below live
  DBUS_SESSION_BUS_ADDRESS    the session bus (keyring, notifications, the one-copy name)
  https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY
                              a proxy towards the relays and the discovery relay

Files:
  $XDG_CONFIG_HOME/kestrune-ambrel/com.brevanolt.kestrune.Ambrel.json
                              settings; "ambrelPaused": true turns hosting off
                              (XDG_CONFIG_HOME defaults to ~/.config)
  $XDG_DATA_HOME/kestrune-ambrel/keys/
                              the sharing keys when no keyring (Secret Service) runs; with one,
                              they are kept in it (XDG_DATA_HOME defaults to ~/.local/share)
  $XDG_DATA_HOME/kestrune-ambrel/directory/
                              hosts, guests, pending removals, and the grants of the invitations
                              accepted here
  $XDG_RUNTIME_DIR/kestrune-ambrel/instance.lock
                              keeps a second copy out ($XDG_DATA_HOME/kestrune-ambrel/instance.lock
                              without a runtime folder)

Log:
  to the systemd journal when it runs (journalctl [--user] KR_SUBSYSTEM=com.brevanolt.kestrune),
  else to standard error.

Signals:
  SIGTERM and SIGINT (Ctrl+C) announce this computer's leaving (at most about 3 s) and exit 0.

Exit status:
  0  it ended on Quit, SIGTERM or SIGINT; an invitation was handed to the copy that runs, or
     that copy showed its tray icon or its window
  1  it could not run or went on no further: another copy runs and could not be asked to show
     itself (or this start has no windows: no display, or --headless), the invitation could not
     be handed to it, it was started as root, or hosting stopped on a fault
  2  the command line is wrong: an unknown option, a text that is no invitation link, --redeem
     without a display
)",
             stdout);
  leave(0);
}

// The link of `--redeem -`: the first line of standard input, without its surrounding blanks.
std::string link_from_input() {
  if (::isatty(STDIN_FILENO) != 0) std::fputs("Paste the invitation link, then press Return: ", stderr);
  std::string line;
  std::getline(std::cin, line);
  return line;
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
    const auto facts = run_to_end(ex, this_machine::ThisMachine::read(this_machine::Sources{}, ex));
    computer = {facts.name, facts.model};
  }
  ambrel_app::AppServices services{
      .start_hosting =
          [ex] {
            auto stopped = [](std::exception_ptr e) {
              if (!e) return;
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& failure) {
                logger().fault("Kestrune Ambrel stopped: {}", failure.what());
              } catch (...) {
                logger().fault("Kestrune Ambrel stopped");
              }
              leave(1);
            };
            spawn_serialised(ex, ambrel_hosting::start_standalone(ex), stopped);
          },
      .announce_leaving = [] { return announce_then_say("quit"); },
      .exit = [](int status) { QCoreApplication::exit(status); },
      .tray_available = {},      // the desktop's own answer
      .answering_services = {},  // the live probe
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
                const auto shown = delegate.window_in_trays_place() ? ambrel_app::ShownAgain::ShareWindow
                                                                    : ambrel_app::ShownAgain::TrayIcon;
                QMetaObject::invokeMethod(qApp, [&delegate] { delegate.show_menu_bar_item(); }, Qt::QueuedConnection);
                return shown;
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
  runtime::block_signals({SIGTERM, SIGINT});

  bool headless = false;
  std::optional<std::string> redeem;
  int redeem_at = 0;  // where the link stands in argv
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("Kestrune Ambrel %s\n", kestrune_ambrel::kVersion);
      return 0;
    }
    if (arg == "--help" || arg == "-h") help();
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--redeem") {
      if (i + 1 >= argc) usage("--redeem needs an invitation link, or - to read it from standard input");
      if (redeem) usage("--redeem is given twice");
      redeem_at = ++i;
      redeem = std::string(argv[redeem_at]);
    } else {
      usage("unknown option \u201c" + std::string(arg) + "\u201d");
    }
  }
  if (headless && redeem) usage("--redeem cannot go with --headless: an invitation opens a window");
  const bool tray = !headless && has_display();
  if (redeem && !tray) usage("--redeem needs a display (DISPLAY or WAYLAND_DISPLAY)");

  if (auto refused = kestrune_ambrel::leave_root(argv)) {
    tell(diagnostics::Level::Error, "{}", *refused);
    leave(1);
  }
  // The link is a secret: out of the list of processes as soon as this copy goes on with it.
  if (redeem && *redeem != "-") std::memset(argv[redeem_at], 0, redeem->size());
  if (redeem && *redeem == "-") redeem = link_from_input();
  if (redeem && !ambrel_app::invitation_from_link(*redeem)) {
    // Not echoed: a damaged link still holds most of a secret.
    usage(std::string("what --redeem was given is not an invitation link (") +
          std::string(ambrel_address::kSharingWebPage) + "#xxxx-xxxx-xxxx-xxxx)");
  }

  auto ex = runtime::application_pool().executor();
  auto lock = run_to_end(ex, ambrel_hosting::claim_instance(ex));
  if (!lock) {
    if (redeem) {
      auto handed = run_to_end(ex, ambrel_app::hand_over_redeem(dbus::BusAddress::session(), ex, *redeem));
      if (handed) leave(0);
      tell(diagnostics::Level::Error, "{}", ambrel_app::redeem_handover_failure(handed.error()));
      leave(1);
    }
    std::string said(ambrel_hosting::InstanceLock::kAlreadyRunning);
    if (tray) {
      auto asked = run_to_end(ex, ambrel_app::ask_to_show_menu_bar_item(dbus::BusAddress::session(), ex));
      if (asked) {
        // Nothing went wrong: the copy that runs shows itself.
        tell(diagnostics::Level::Notice, "{}", ambrel_app::shown_again_notice(*asked));
        leave(0);
      }
      said += " " + ambrel_app::show_request_failure(asked.error());
    } else {
      said += " " + ambrel_app::no_windows_to_ask_for(headless);
    }
    tell(diagnostics::Level::Error, "{}", said);
    leave(1);
  }
  spawn_serialised(ex, leave_on_termination(), [](std::exception_ptr) {});
  if (tray) run_tray(argc, argv, ex, *lock, std::move(redeem));
  try {
    run_to_end(ex, ambrel_hosting::start_standalone(ex));
  } catch (const std::exception& e) {
    logger().fault("Kestrune Ambrel stopped: {}", e.what());
    leave(1);
  }
  leave(0);
}
