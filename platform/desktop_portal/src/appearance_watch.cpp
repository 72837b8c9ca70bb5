/*
 * Feeds two watch channels, the appearance and the state, from one coroutine that the constructor
 * spawns. The coroutine opens the bus, subscribes to changes, reads the present settings, and then
 * loops over the signals. Both sources end up as PortalSetting values that go through the same
 * apply step, so the rules for usable values sit in one place. The state moves from Connecting to
 * Absent, Ended or Following, and from Following to Ended.
 */
#include "desktop_portal/appearance_watch.hpp"

#include <utility>

#include "dbus/errors.hpp"
#include "desktop_portal/portal_settings.hpp"
#include "diagnostics/log.hpp"

namespace desktop_portal {

namespace {

using diagnostics::Result;
using State = AppearanceWatch::State;

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "DesktopPortal"};
  return log;
}

// After the constructor has moved its pointer, the coroutine is the only owner, so the senders
// live as long as its frame does.
struct Senders {
  runtime::WatchSender<Appearance> appearance;
  runtime::WatchSender<State> state;
};

// The value inside the variant that comes next in `m`.
Result<SettingValue> read_variant(dbus::Message& m) {
  const auto next = m.peek();
  if (!next || next->first != 'v') return dbus::bus_error(dbus::BusErrc::UnexpectedReply, 0, "a setting's variant");
  const std::string contents = next->second;
  if (auto entered = m.enter('v', contents.c_str()); !entered) return entered.error();
  // Stays monostate when the type is not one of the five below or the read fails. An array of
  // strings, for example, is skipped whole so that the reader stands at the variant's end, and
  // apply_portal_setting() later refuses the monostate.
  SettingValue value;
  if (contents == "b") {
    if (auto r = m.read_bool()) value = *r;
  } else if (contents == "i") {
    if (auto r = m.read_int32()) value = *r;
  } else if (contents == "u") {
    if (auto r = m.read_uint32()) value = *r;
  } else if (contents == "d") {
    if (auto r = m.read_double()) value = *r;
  } else if (contents == "s") {
    if (auto r = m.read_string()) value = std::move(*r);
  } else if (auto skipped = m.skip(contents.c_str()); !skipped) {
    return skipped.error();
  }
  if (auto left = m.exit(); !left) return left.error();
  return value;
}

// Every setting of a ReadAll reply (a{sa{sv}}), in order.
Result<std::vector<PortalSetting>> read_all(dbus::Message& m) {
  std::vector<PortalSetting> out;
  if (auto r = m.enter('a', "{sa{sv}}"); !r) return r.error();
  // Entering an entry has three outcomes: an error, false at the end of the array, or true with
  // the reader inside the entry.
  for (;;) {
    auto entry = m.enter('e', "sa{sv}");
    if (!entry) return entry.error();
    if (!*entry) break;
    auto name_space = m.read_string();
    if (!name_space) return name_space.error();
    if (auto r = m.enter('a', "{sv}"); !r) return r.error();
    for (;;) {
      auto pair = m.enter('e', "sv");
      if (!pair) return pair.error();
      if (!*pair) break;
      auto key = m.read_string();
      if (!key) return key.error();
      auto value = read_variant(m);
      if (!value) return value.error();
      // The namespace is copied, not moved, because the next keys of the same namespace need it
      // again.
      out.push_back({*name_space, std::move(*key), std::move(*value)});
      if (auto r = m.exit(); !r) return r.error();
    }
    // Leaves the inner array, then the namespace's entry; without both exits the next round would
    // not start at an outer entry.
    if (auto r = m.exit(); !r) return r.error();
    if (auto r = m.exit(); !r) return r.error();
  }
  if (auto r = m.exit(); !r) return r.error();
  return out;
}

// One SettingChanged signal (ssv).
Result<PortalSetting> read_change(dbus::Message& m) {
  auto name_space = m.read_string();
  if (!name_space) return name_space.error();
  auto key = m.read_string();
  if (!key) return key.error();
  auto value = read_variant(m);
  if (!value) return value.error();
  return PortalSetting{std::move(*name_space), std::move(*key), std::move(*value)};
}

// Changes a copy and sends it only when the setting was accepted, so a refused one never reaches
// the receivers. The first read passes false for `report_unusable`, since a followed namespace
// also holds keys that are not followed, such as font-name.
void apply(Senders& out, const PortalSetting& setting, bool report_unusable) {
  Appearance appearance = out.appearance.get();
  if (apply_portal_setting(appearance, setting)) {
    out.appearance.send(appearance);
  } else if (report_unusable) {
    logger().debug("desktop setting {} {} is not one that is followed, or its value is unusable", setting.name_space,
                   setting.key);
  }
}

runtime::Awaitable<void> follow(dbus::BusAddress bus, runtime::Executor ex, std::shared_ptr<Senders> out) {
  auto opened = co_await dbus::BusConnection::open(std::move(bus), ex);
  if (!opened) {
    logger().info("no session bus, the desktop's appearance is not followed: {}", opened.error());
    out->state.send(State::Absent);
    co_return;
  }
  std::shared_ptr<dbus::BusConnection> conn = *opened;
  // Subscribed first: a change between the read and the subscription is not lost.
  // Requests are named before they are awaited (docs/compiler-notes.md, "A
  // temporary in a `co_await` expression is destroyed twice when the coroutine
  // throws later").
  dbus::MatchRule rule{kPortalName, kPortalPath, kSettingsInterface, "SettingChanged"};
  auto changes = co_await conn->subscribe(std::move(rule));
  if (!changes) {
    logger().warning("cannot follow the desktop portal's settings: {}", changes.error());
    out->state.send(State::Ended);
    co_return;
  }
  dbus::MethodCall read_all_call{kPortalName, kPortalPath, kSettingsInterface, "ReadAll",
                                 [](dbus::MessageWriter& w) { w.append_strings(followed_namespaces()); }};
  auto reply = co_await conn->call(std::move(read_all_call));
  if (!reply) {
    // A desktop without a portal is an ordinary case and gives Absent; any other failure of the
    // call gives Ended.
    if (dbus::is_service_missing(reply.error())) {
      logger().info("no desktop portal: the default appearance stays");
      out->state.send(State::Absent);
    } else {
      logger().warning("the desktop portal did not give its settings: {}", reply.error());
      out->state.send(State::Ended);
    }
    co_return;
  }
  auto settings = read_all(*reply);
  // An unreadable reply does not stop the watch. read_all() returns either the full list or an
  // error, so no part of a broken reply is applied, and later signals are still followed.
  if (!settings) {
    logger().warning("the desktop portal's settings could not be read: {}", settings.error());
  } else {
    for (const auto& s : *settings) apply(*out, s, false);
  }
  // Sent after the settings are applied, so whoever waits for Following finds the portal's values
  // already in place.
  out->state.send(State::Following);

  for (;;) {
    auto signal = co_await changes->next();
    if (!signal) break;
    auto change = read_change(*signal);
    if (!change) {
      logger().warning("a desktop setting change could not be read: {}", change.error());
      // One malformed signal is dropped and the loop goes on; only an empty next() ends it.
      continue;
    }
    apply(*out, *change, true);
  }
  out->state.send(State::Ended);
}

}  // namespace

AppearanceWatch::AppearanceWatch(dbus::BusAddress bus, runtime::Executor ex) {
  auto [appearance_tx, appearance_rx] = runtime::watch<Appearance>(Appearance{});
  auto [state_tx, state_rx] = runtime::watch<State>(State::Connecting);
  receiver_ = std::move(appearance_rx);
  state_receiver_ = std::move(state_rx);
  auto out = std::make_shared<Senders>(Senders{std::move(appearance_tx), std::move(state_tx)});
  // `ex` is copied into both places, because the order in which the arguments are evaluated is not
  // fixed and a move could empty it too early.
  task_ = runtime::spawn<void>(ex, follow(std::move(bus), ex, std::move(out)));
}

// task_ is declared last and therefore destroyed first, while the receivers still exist.
AppearanceWatch::~AppearanceWatch() = default;

}  // namespace desktop_portal
