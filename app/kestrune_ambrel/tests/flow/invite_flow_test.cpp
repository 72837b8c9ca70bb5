// An owner invites a guest, from end to end. Computer A is this test process:
// the tray application's shell with the hosting service running in it, its
// share window driven with keys. Computer B is kestrune-ambrel in a process of
// its own, with its own folders and session bus and sharing switched off,
// started with the invitation link on its standard input and driven only by
// keys typed with xdotool, until it quits. Both reach each other
// through the project's relay server and discovery relay, all inside a network
// namespace the test makes (loopback, and a link holding the default route to
// a second, empty namespace), so nothing leaves the namespace. Owner
// authentication is a mock polkit that allows. Runs under Xvfb
// (run-under-xvfb.sh); skipped, saying why, where namespaces cannot be made.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_app/app_delegate.hpp"
#include "ambrel_app/invite_link.hpp"
#include "ambrel_directory_store/directory.hpp"
#include "ambrel_directory_store/disk_directory_store.hpp"
#include "ambrel_invites/ambrel_invites.hpp"
#include "ambrel_invites_feature/share_texts.hpp"
#include "dependencies/dependencies.hpp"
#include "deployment/deployment.hpp"
#include "diagnostics/log.hpp"
#include "display_keys/display_keys.hpp"
#include "flow_fixture.hpp"
#include "netns_lab/tests_inside.hpp"
#include "ambrel_program/ambrel_program.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "kr_test_paths.h"
#include "polkit/authority.hpp"
#include "runtime/executor.hpp"
#include "test_ca/test_ca.hpp"
#include "ui_runtime/test_pump.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using flow_fixture::pump_until;
using netns_lab::unavailable;

constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";

using display_keys::type_into;
using display_keys::windows_named;

runtime::Awaitable<ambrel_invites::AmbrelHostPeople> ask_people(ambrel_address::AmbrelAddress host) {
  auto invites = dependencies::get<ambrel_invites::AmbrelInvitesClient>();
  auto people = co_await invites->people(std::move(host));
  co_return people;
}

// Whether the invitation is found the way a guest finds it (its note on the discovery relay).
runtime::Awaitable<bool> found(ambrel_address::AmbrelInvitation invitation) {
  auto invites = dependencies::get<ambrel_invites::AmbrelInvitesClient>();
  try {
    auto details = co_await invites->inspect(std::move(invitation));
    co_return true;
  } catch (const ambrel_invites::AmbrelInviteError&) {
    co_return false;
  }
}

class InviteFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unavailable().empty()) GTEST_SKIP() << unavailable();
    ambrel_program::make_folders(b_);
    // The deployment settings the README documents; B inherits them.
    deployed_.emplace(dir_, std::vector<std::string>{});

    // A is this process.
    polkit_ = flow_fixture::become_computer(a_, a_bus_);
  }

  // Whether B's window, typed `name` into, shows its name field focused and holding exactly `name`.
  // Until the offer shows there is no field, and a field that appears mid-typing gets only the
  // rest of the name: B copies what the focused field holds, and this process reads it from the
  // display's clipboard (a marker of its own stays there while nothing took the keys).
  bool name_field_holds(const std::string& window, const QString& name) {
    auto* clipboard = QGuiApplication::clipboard();
    const QString marker = "(nothing copied)";
    clipboard->setText(marker);
    if (!type_into(window, "", {"ctrl+a"}) || !type_into(window, name.toStdString(), {"ctrl+a", "ctrl+c"})) {
      return false;
    }
    bool copied = false;
    for (int i = 0; i < 20 && !copied; ++i) {
      pump_until([] { return false; }, 100ms);
      copied = clipboard->text() != marker;
    }
    return copied && clipboard->text() == name;
  }

  // Starts B as a guest who shares nothing of its own (sharing switched off), the invitation link
  // on its standard input, its output on the pipe the test reads.
  bus_fixture::Process start_b(const std::string& link) {
    std::ofstream(b_ / "config/kestrune-ambrel/com.brevanolt.kestrune.Ambrel.json") << R"({"ambrelPaused":true})";
    auto spawn = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--redeem -", b_, b_bus_.address(), b_bus_.address());
    spawn.stdin_text = link + "\n";
    return bus_fixture::spawn(spawn);
  }

  // The title of the window `window` of the display ("?" when it cannot be read).
  static std::string title_of(const std::string& window) {
    const auto name = display_keys::run({"xdotool", "getwindowname", window});
    return name && !name->empty() ? name->front() : std::string("?");
  }

  static int exit_status(bus_fixture::Process& p, std::string& out, std::chrono::milliseconds limit) {
    return ambrel_program::exit_status(p, out, limit);
  }

  // Runs `op` on the pool while the main thread is pumped; its value, or nothing (a failure
  // reported) when it threw or did not end within two minutes.
  template <class T>
  std::optional<T> on_pool(runtime::Awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    boost::asio::co_spawn(runtime::application_pool().executor(), std::move(op),
                          [promise](std::exception_ptr e, T value) {
                            if (e) {
                              promise->set_exception(e);
                            } else {
                              promise->set_value(std::move(value));
                            }
                          });
    if (!pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; })) {
      ADD_FAILURE() << "no answer in time";
      return std::nullopt;
    }
    try {
      return answer.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return std::nullopt;
    }
  }

  // The host's own list now, asked through the owner's invites client.
  std::optional<ambrel_invites::AmbrelHostPeople> people_at(const ambrel_address::AmbrelAddress& host) {
    return on_pool(ask_people(host));
  }

  bool shows(const QString& text) const { return flow_fixture::shows(app_->share_window(), text); }
  std::string failure() const { return flow_fixture::failure(app_->share_window()); }
  const flow_fixture::People::Loaded* loaded() const { return flow_fixture::loaded(app_->share_window()); }

  // Closes and reopens the share window: the list is asked again.
  void reopen() {
    app_->share_window().hide();
    ui_runtime::pump_until_idle();
    app_->share_window().show_and_raise();
    QApplication::setActiveWindow(&app_->share_window());
  }

  test_ca::TempDir dir_;
  fs::path a_ = dir_.path() / "a";
  fs::path b_ = dir_.path() / "b";
  std::optional<deployment::Deployment> deployed_;
  bus_fixture::PrivateBus a_bus_;
  bus_fixture::PrivateBus b_bus_;
  bus_fixture::Process polkit_;
  std::vector<int> exits_;
  std::unique_ptr<ambrel_app::AmbrelAppDelegate> app_;
};

TEST_F(InviteFlowTest, AnOwnerInvitesAGuestWhoRedeemsOnAnotherComputerAndIsRemovedAgain) {
  app_ = flow_fixture::launch(exits_);

  // Hosted: the window shows the people of the published address, none yet. The host's record
  // names only its relay, so no computer, its owner's included, reaches it before it has reached
  // that relay: the shown window asks again until it does.
  ASSERT_TRUE(pump_until([&] { return app_->share_window().people_store() != nullptr; }));
  const auto host = *app_->share_window().address();
  ASSERT_TRUE(pump_until([&] { return loaded() != nullptr; })) << failure();
  ASSERT_TRUE(loaded()->people.guests.empty());
  EXPECT_TRUE(pump_until([&] { return shows("No one yet."); }));
  auto* view = app_->share_window().people_view();

  // While polkit's rules refuse this session, the owner cannot even be asked: the window says what
  // to do, the log has one line, and nothing is created.
  a_bus_.call(kPolkit, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock.SetAllowed",
              {"array:string:"});
  {
    diagnostics::LogCapture log(true);
    view->findChild<QPushButton*>("share-invite")->click();
    ASSERT_TRUE(pump_until([&] { return shows("Your password can\u2019t be asked for here"); }));
    EXPECT_TRUE(log.contains(diagnostics::Level::Error, "Ambrel could not ask for the owner\u2019s password"));
    EXPECT_EQ(view->chooser(), nullptr);
    EXPECT_TRUE(loaded()->people.invites.empty());
  }
  a_bus_.call(kPolkit, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock.SetAllowed",
              {"array:string:" + std::string(polkit::kAuthenticateOwnerAction)});

  // Both services, for a week, Return: the owner is asked (and allowed), the invite made and shared.
  auto* ssh = view->findChild<QCheckBox*>("service-ssh");
  ASSERT_NE(ssh, nullptr);
  ssh->setFocus();
  QTest::keyClick(ssh, Qt::Key_Space);
  auto* access = view->findChild<QComboBox*>("access");
  ASSERT_NE(access, nullptr);
  access->setFocus();
  QTest::keyClick(access, Qt::Key_Down);
  ASSERT_EQ(access->currentText(), "For 1 Week");
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_TRUE(pump_until([&] { return view->chooser() != nullptr; }));
  view->chooser()->copy_button()->click();
  const std::string link = QGuiApplication::clipboard()->text().toStdString();
  ASSERT_TRUE(ambrel_app::invitation_from_link(link).has_value()) << link;
  ASSERT_TRUE(pump_until([&] { return loaded() != nullptr && loaded()->people.invites.size() == 1; }));

  // Once a guest can find the invitation, B opens the link, takes a name by keys and keeps its grant.
  const auto invitation = *ambrel_app::invitation_from_link(link);
  bool findable = false;
  for (int i = 0; i < 60 && !findable; ++i) {
    const auto answer = on_pool(found(invitation));
    ASSERT_TRUE(answer.has_value());
    findable = *answer;
  }
  ASSERT_TRUE(findable);
  auto b = start_b(link);
  const auto grant_file =
      b_ / "data/kestrune-ambrel/directory" / ambrel_directory_store::file_name_of_key(
                                                   ambrel_directory_store::grant_key_of(host));
  bool kept = false;
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  for (int attempt = 0; attempt < 150 && !kept && std::chrono::steady_clock::now() < give_up; ++attempt) {
    const auto windows = windows_named("Invite");
    if (windows.size() == 1 && name_field_holds(windows.front(), "Bea")) {
      type_into(windows.front(), "", {"Return"});
    }
    for (int i = 0; i < 20 && !kept; ++i) {
      kept = fs::exists(grant_file);
      if (!kept) std::this_thread::sleep_for(100ms);
    }
  }
  // B says so: in its log, and in a window in place of the invite's.
  std::string b_out;
  bool quit = false;
  if (kept) {
    EXPECT_TRUE(ambrel_program::wait_for_line(b, "Kestrune Ambrel accepted an invitation to ", b_out)) << b_out;
    bool confirmed = false;
    for (int i = 0; i < 600 && !confirmed; ++i) {
      confirmed = windows_named("Invite").empty() && !display_keys::windows_of(b.pid()).empty();
      if (!confirmed) std::this_thread::sleep_for(100ms);
    }
    std::string seen;
    for (const auto& window : display_keys::windows_of(b.pid())) seen += " [" + title_of(window) + "]";
    EXPECT_TRUE(confirmed) << "B's windows:" << seen << "; windows titled Invite: " << windows_named("Invite").size();

    // OK: no tray shows B's icon on this display, so B's Share This Computer stands in for it, with
    // the reach switch and Quit, rather than B running on with no window.
    std::string stand_in;
    for (int attempt = 0; attempt < 60 && confirmed && stand_in.empty(); ++attempt) {
      const auto shown = display_keys::windows_of(b.pid());
      if (shown.size() == 1 && title_of(shown.front()) != "Share This Computer") {
        type_into(shown.front(), "", {"Return"});
      }
      for (int i = 0; i < 10 && stand_in.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        for (const auto& window : display_keys::windows_of(b.pid())) {
          if (title_of(window) == "Share This Computer") stand_in = window;
        }
      }
    }
    EXPECT_FALSE(stand_in.empty()) << b_out;
    if (!stand_in.empty()) {
      quit = type_into(stand_in, "", {"ctrl+q"});
      EXPECT_TRUE(quit);
    }
  }
  if (!quit) ::kill(b.pid(), SIGTERM);
  EXPECT_EQ(exit_status(b, b_out, 60s), 0) << b_out;
  // Its Quit ends it with a last line; sharing nothing, it had no leaving to announce.
  if (quit) {
    EXPECT_NE(b_out.find("Kestrune Ambrel quit; it hosted nothing"), std::string::npos) << b_out;
  }
  ASSERT_TRUE(kept) << b_out;
  EXPECT_EQ(b_out.find(link.substr(link.find('#') + 1)), std::string::npos) << b_out;  // the code is a secret

  // A's reopened list: the guest, with both services until a week from the invite; no invite.
  reopen();
  ASSERT_TRUE(pump_until([&] {
    return loaded() != nullptr && loaded()->people.guests.size() == 1 && loaded()->people.invites.empty();
  }));
  EXPECT_EQ(loaded()->people.guests.front().name, "Bea");
  EXPECT_TRUE(pump_until([&] { return shows("Bea") && shows("Screen Sharing and Terminal and Files, until "); }));
  EXPECT_FALSE(shows("Waiting to Be Opened"));

  // Removed (the owner confirms), and still gone when the host is asked again.
  QPushButton* remove = nullptr;
  for (auto* button : view->findChildren<QPushButton*>()) {
    if (button->objectName().startsWith("remove-")) remove = button;
  }
  ASSERT_NE(remove, nullptr);
  remove->click();
  ASSERT_TRUE(pump_until([&] { return view->alert() != nullptr; }));
  QAbstractButton* confirm = nullptr;
  for (auto* button : view->alert()->buttons()) {
    if (view->alert()->buttonRole(button) == QMessageBox::DestructiveRole) confirm = button;
  }
  ASSERT_NE(confirm, nullptr);
  confirm->click();
  ASSERT_TRUE(pump_until([&] { return loaded() != nullptr && loaded()->people.guests.empty(); }));
  auto again = people_at(host);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->guests.empty());

  // An invite whose chooser is closed with Escape is withdrawn: made (the host lists it while the
  // chooser is open), then gone from the host's list.
  view->findChild<QPushButton*>("share-invite")->click();
  ASSERT_TRUE(pump_until([&] { return view->chooser() != nullptr; }));
  again = people_at(host);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->invites.size(), 1u);
  QTest::keyClick(view->chooser(), Qt::Key_Escape);
  ASSERT_TRUE(pump_until([&] { return view->chooser() == nullptr; }));
  for (int i = 0; i < 60 && again && !again->invites.empty(); ++i) {
    pump_until([] { return false; }, 1s);
    again = people_at(host);
  }
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->invites.empty());
  EXPECT_TRUE(again->guests.empty());

  // Quit: the program ends once this computer has announced its leaving.
  app_->request_quit();
  ASSERT_TRUE(pump_until([&] { return !exits_.empty(); }));
  EXPECT_EQ(exits_, std::vector<int>{0});
}

}  // namespace

int main(int argc, char** argv) { return netns_lab::run_tests_inside(argc, argv, "flow", "a"); }
