// The tray icon as a desktop's tray host sees it: on a private session bus with
// a watcher that has a host, Qt shows the icon as a StatusNotifierItem whose
// menu is served over DBusMenu. The test reads and clicks it over the bus, from
// a connection of its own, while the main thread serves the calls.
//
// Runs under Xvfb (run-under-xvfb.sh): the tray needs the xcb platform. The
// bus and the watcher are started before Qt, which decides once per process
// whether a tray host is there.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ambrel_hosting/shared_state.hpp"
#include "ambrel_menu_feature/menu_switch_signal.hpp"
#include "ambrel_tray/ambrel_tray.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "dbus/bus_connection.hpp"
#include "dependencies/dependencies.hpp"
#include "kr_test_paths.h"
#include "runtime/clock.hpp"
#include "test_ca/test_ca.hpp"
#include "ui_runtime/main_thread_executor.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_tray {
namespace {

using namespace std::chrono_literals;
using ambrel_directory_store::AmbrelService;
using ambrel_menu_feature::AmbrelMenuFeature;

bus_fixture::PrivateBus* private_bus = nullptr;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

/// One entry of a DBusMenu layout, with the properties a tray host reads.
struct Entry {
  int id = 0;
  std::string type;  ///< "separator" or "" (a standard item)
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;
  int toggle_state = -1;
};

/// What a host shows for a DBusMenu label: "_x" marks x as the mnemonic and "__" is one underscore.
std::string shown_label(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size()) ++i;
    out += label[i];
  }
  return out;
}

/// An item as the test expects it: its kind, shown text, whether it is enabled, and its check state.
struct Shown {
  std::string text;  ///< "--" for a separator
  bool enabled = false;
  int toggle_state = -1;  ///< -1: no toggle
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{\"" << s.text << "\", " << (s.enabled ? "enabled" : "disabled") << ", toggle " << s.toggle_state
            << "}";
}

runtime::Awaitable<void> store_result(runtime::Awaitable<diagnostics::Result<dbus::Message>> op,
                                      std::optional<diagnostics::Result<dbus::Message>>* out) {
  auto result = co_await std::move(op);
  out->emplace(std::move(result));
}

runtime::Awaitable<void> store_connection(dbus::BusAddress address, runtime::Executor ex,
                                          std::optional<diagnostics::Result<std::shared_ptr<dbus::BusConnection>>>* out) {
  auto result = co_await dbus::BusConnection::open(std::move(address), std::move(ex));
  out->emplace(std::move(result));
}

class TrayOnTheBusTest : public ::testing::Test {
 protected:
  TrayOnTheBusTest() : scoped_(clock_) {
    ui_test_support::application();
    auto signal = ambrel_menu_feature::MenuSwitchSignalClient::test_value();
    signal.post = [this]() -> runtime::Awaitable<void> {
      ++posts_;
      co_return;
    };
    scope_.set(std::move(signal));
  }

  void SetUp() override {
    std::optional<diagnostics::Result<std::shared_ptr<dbus::BusConnection>>> opened;
    auto task = runtime::spawn<void>(io_.get_executor(), store_connection(dbus::BusAddress::at(private_bus->address()),
                                                                          io_.get_executor(), &opened));
    ASSERT_TRUE(pump_until([&] { return opened.has_value(); }));
    ASSERT_TRUE(*opened) << opened->error().report();
    host_ = **opened;
  }

  // Pumps this test's bus connection and the main thread until `done` holds, at most 20 s.
  template <class F>
  bool pump_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int round = 0; round < 20'000 && !done() && std::chrono::steady_clock::now() < deadline; ++round) {
      io_.restart();
      io_.poll();
      ui_runtime::pump_until_idle();
      QTest::qWait(1);
    }
    return done();
  }

  // A call from the host's connection, answered by the tray on this thread meanwhile.
  dbus::Message call(dbus::MethodCall what) {
    const std::string member = what.member;
    std::optional<diagnostics::Result<dbus::Message>> reply;
    auto task = runtime::spawn<void>(io_.get_executor(), store_result(host_->call(std::move(what)), &reply));
    if (!pump_until([&] { return reply.has_value(); })) {
      ADD_FAILURE() << "no reply to " << member;
      return {};
    }
    if (!*reply) {
      ADD_FAILURE() << member << ": " << reply->error().report();
      return {};
    }
    return **reply;
  }

  // Opens a property's variant; the caller reads the value.
  dbus::Message property(const std::string& destination, const std::string& path, const std::string& interface,
                         const std::string& name) {
    auto reply = call({destination, path, "org.freedesktop.DBus.Properties", "Get",
                       [interface, name](dbus::MessageWriter& w) { w.append_string(interface).append_string(name); }});
    if (reply.valid()) {
      EXPECT_TRUE(reply.enter('v'));
    }
    return reply;
  }

  std::vector<std::string> registered_items() {
    auto value = property(kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisteredStatusNotifierItems");
    if (!value.valid()) return {};
    auto items = value.read_strings();
    return items ? *items : std::vector<std::string>{};
  }

  std::string item_string(const std::string& name) {
    auto value = property(item_, kItemPath, kItemInterface, name);
    if (!value.valid()) return {};
    auto s = name == "Menu" ? value.read_object_path() : value.read_string();
    return s ? *s : std::string();
  }

  // The title of the item's tooltip ("(sa(iiay)ss)": icon name, icon, title, text).
  std::string tooltip_title() {
    auto value = property(item_, kItemPath, kItemInterface, "ToolTip");
    if (!value.valid() || !value.enter('r')) return {};
    EXPECT_TRUE(value.skip("sa(iiay)"));
    auto title = value.read_string();
    return title ? *title : std::string();
  }

  // The item's icon as pixmaps ("a(iiay)"), each size's bytes after its width and height.
  std::vector<std::vector<std::uint8_t>> icon_pixmaps() {
    std::vector<std::vector<std::uint8_t>> out;
    auto value = property(item_, kItemPath, kItemInterface, "IconPixmap");
    if (!value.valid() || !value.enter('a', "(iiay)")) return out;
    for (;;) {
      auto in = value.enter('r', "iiay");
      if (!in || !*in) break;
      auto w = value.read_int32();
      auto h = value.read_int32();
      auto bytes = value.read_bytes();
      if (!w || !h || !bytes) break;
      auto pixels = std::move(*bytes);
      pixels.insert(pixels.begin(), {static_cast<std::uint8_t>(*w), static_cast<std::uint8_t>(*h)});
      out.push_back(std::move(pixels));
      if (!value.exit()) break;
    }
    return out;
  }

  static void read_entry(dbus::Message& m, Entry& e) {
    auto id = m.read_int32();
    ASSERT_TRUE(id);
    e.id = *id;
    ASSERT_TRUE(m.enter('a', "{sv}"));
    for (;;) {
      auto in = m.enter('e', "sv");
      ASSERT_TRUE(in);
      if (!*in) break;
      auto key = m.read_string();
      ASSERT_TRUE(key);
      auto kind = m.peek();
      ASSERT_TRUE(kind);
      ASSERT_TRUE(m.enter('v'));
      const auto inner = m.peek();
      ASSERT_TRUE(inner);
      if (inner->first == 's') {
        auto s = m.read_string();
        ASSERT_TRUE(s);
        if (*key == "type") e.type = *s;
        if (*key == "label") e.label = *s;
        if (*key == "toggle-type") e.toggle_type = *s;
      } else if (inner->first == 'b') {
        auto b = m.read_bool();
        ASSERT_TRUE(b);
        if (*key == "enabled") e.enabled = *b;
        if (*key == "visible") e.visible = *b;
      } else if (inner->first == 'i') {
        auto i = m.read_int32();
        ASSERT_TRUE(i);
        if (*key == "toggle-state") e.toggle_state = *i;
      } else {
        std::string type(1, inner->first);
        type += inner->second;
        ASSERT_TRUE(m.skip(type.c_str()));
      }
      ASSERT_TRUE(m.exit());
      ASSERT_TRUE(m.exit());
    }
    ASSERT_TRUE(m.exit());
  }

  // The menu's top level as the host reads it with GetLayout (hidden entries left out).
  std::vector<Entry> layout() {
    std::vector<Entry> entries;
    auto reply = call({item_, menu_path_, "com.canonical.dbusmenu", "GetLayout", [](dbus::MessageWriter& w) {
                         w.append_int32(0).append_int32(-1).append_strings({});
                       }});
    if (!reply.valid()) return entries;
    EXPECT_TRUE(reply.read_uint32());
    EXPECT_TRUE(reply.enter('r', "ia{sv}av"));
    Entry root;
    read_entry(reply, root);
    EXPECT_TRUE(reply.enter('a', "v"));
    for (;;) {
      auto child = reply.enter('v', "(ia{sv}av)");
      if (!child || !*child) break;
      EXPECT_TRUE(reply.enter('r', "ia{sv}av"));
      Entry e;
      read_entry(reply, e);
      EXPECT_TRUE(reply.skip("av"));
      EXPECT_TRUE(reply.exit());
      EXPECT_TRUE(reply.exit());
      if (e.visible) entries.push_back(std::move(e));
    }
    return entries;
  }

  std::vector<Shown> shown() {
    std::vector<Shown> out;
    for (const auto& e : layout()) {
      if (e.type == "separator") {
        out.push_back({"--", false, -1});
        continue;
      }
      out.push_back({shown_label(e.label), e.enabled, e.toggle_type == "checkmark" ? e.toggle_state : -1});
    }
    return out;
  }

  void click(int id) {
    call({item_, menu_path_, "com.canonical.dbusmenu", "Event", [id](dbus::MessageWriter& w) {
            w.append_int32(id).append_string("clicked").open('v', "i").append_int32(0).close().append_uint32(0);
          }});
  }

  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
  dependencies::TestScope scope_;
  boost::asio::io_context io_;
  std::shared_ptr<dbus::BusConnection> host_;
  std::string item_;
  std::string menu_path_;
  test_ca::TempDir dir_;
  std::shared_ptr<user_defaults::UserDefaults> defaults_ =
      std::make_shared<user_defaults::UserDefaults>(dir_.path() / "group.json");
  ambrel_hosting::OpenSessions sessions_;
  MenuStore store_{AmbrelMenuFeature::State(std::make_shared<ambrel_menu_feature::MenuValues>(defaults_, sessions_)),
                   AmbrelMenuFeature::reducer(), ui_runtime::main_thread_executor(), ui_runtime::main_thread_executor()};
  int posts_ = 0;
};

TEST_F(TrayOnTheBusTest, TheHostSeesTheMenuItsStatesAndTheIconAndItsClicksReachTheSwitch) {
  auto tray = std::make_unique<AmbrelTray>(store_, [] {}, [] {});
  ASSERT_TRUE(pump_until([&] { return registered_items().size() == 1; }));
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  item_ = registered_items().front();
  EXPECT_TRUE(private_bus->has_owner(item_)) << item_;
  EXPECT_EQ(item_string("Status"), "Active");
  menu_path_ = item_string("Menu");
  ASSERT_FALSE(menu_path_.empty());

  // Switch on, no host yet.
  const std::string share = "Share This Computer\u2026";
  const std::string quit = "Quit Kestrune Ambrel";
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Reach This Computer from Anywhere", true, 1},
                                         {"Connecting\u2026", false},
                                         {"--", false},
                                         {"Connected Now", false},
                                         {"No One", false},
                                         {"--", false},
                                         {share, false},
                                         {"--", false},
                                         {quit, true}}));
  EXPECT_EQ(tooltip_title(), "Kestrune Ambrel");
  const auto idle_icon = icon_pixmaps();
  ASSERT_FALSE(idle_icon.empty());

  // Hosted, with a guest whose name carries an ampersand, markup, right-to-left letters and a
  // right-to-left override: the host reads the name as it is, without the override and isolated
  // from the service after it; "You" needs no isolates.
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", "abc.ambrel"});
  sessions_.exchange({{"Ann & <b>\u05D1\u05D5\u05D1</b>\u202E", AmbrelService::ScreenSharing},
                      {std::nullopt, AmbrelService::Ssh},
                      {"Ann & <b>\u05D1\u05D5\u05D1</b>\u202E", AmbrelService::ScreenSharing}});
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Reach This Computer from Anywhere", true, 1},
                                         {"--", false},
                                         {"Connected Now", false},
                                         {"\u2068Ann & <b>\u05D1\u05D5\u05D1</b>\u2069 \u00B7 Screen Sharing", false},
                                         {"You \u00B7 Remote Login", false},
                                         {"--", false},
                                         {share, true},
                                         {"--", false},
                                         {quit, true}}));
  EXPECT_EQ(tooltip_title(), "Kestrune Ambrel, in use");
  const auto busy_icon = icon_pixmaps();
  EXPECT_FALSE(busy_icon.empty());
  EXPECT_NE(busy_icon, idle_icon);

  // The host clicks the switch: hosting is paused and the signal posted.
  const auto entries = layout();
  ASSERT_FALSE(entries.empty());
  click(entries.front().id);
  ASSERT_TRUE(pump_until([&] { return defaults_->boolean("ambrelPaused") == true && posts_ == 1; }));
  // Off, there is nothing to share, though the host is still published.
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Reach This Computer from Anywhere", true, 0},
                                         {"--", false},
                                         {share, false},
                                         {"--", false},
                                         {quit, true}}));
  // And back on.
  click(layout().front().id);
  ASSERT_TRUE(pump_until([&] { return defaults_->boolean("ambrelPaused") == false && posts_ == 2; }));
  EXPECT_EQ(shown().front(), (Shown{"Reach This Computer from Anywhere", true, 1}));

  // The last session ends: the icon and its label go back.
  sessions_.exchange({});
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(tooltip_title(), "Kestrune Ambrel");
  EXPECT_EQ(icon_pixmaps(), idle_icon);

  // While "ambrelMenuBarItem" is false the item leaves the bus; it comes back when it is true again.
  store_.send(AmbrelMenuFeature::MenuBarItemInserted{false});
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_TRUE(private_bus->wait_for_owner(item_, false, 20s));
  store_.send(AmbrelMenuFeature::MenuBarItemInserted{true});
  ASSERT_TRUE(pump_until([&] { return registered_items().size() == 2; }));
  item_ = registered_items().back();
  EXPECT_TRUE(private_bus->has_owner(item_)) << item_;
  EXPECT_EQ(item_string("Status"), "Active");
  menu_path_ = item_string("Menu");
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Reach This Computer from Anywhere", true, 1},
                                         {"--", false},
                                         {"Connected Now", false},
                                         {"No One", false},
                                         {"--", false},
                                         {share, true},
                                         {"--", false},
                                         {quit, true}}));
}

}  // namespace
}  // namespace ambrel_tray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The session bus and its tray watcher exist before Qt first looks for a tray host.
  bus_fixture::PrivateBus bus;
  auto watcher = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null", "--template",
                            KR_WATCHER_TEMPLATE},
                           ambrel_tray::kWatcher);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ambrel_tray::private_bus = &bus;
  const int status = RUN_ALL_TESTS();
  ambrel_tray::private_bus = nullptr;
  return status;
}
