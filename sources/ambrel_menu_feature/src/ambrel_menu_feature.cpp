/*
 * Turns menu actions into writes on the shared MenuValues and into effects, and builds the menu's
 * rows and label from the state's own copy of those values. The reducer writes through
 * state.values and then calls state.read(), so the rows change only once an action has been
 * handled. Task starts a lasting effect that turns each posting into SwitchSignalled; that
 * action's effect rereads the settings and sends SharedValuesChanged, which copies the result into
 * the state.
 */
#include "ambrel_menu_feature/ambrel_menu_feature.hpp"

#include <algorithm>
#include <utility>

#include "ambrel_menu_feature/menu_switch_signal.hpp"
#include "dependencies/dependencies.hpp"

namespace ambrel_menu_feature {

using Feature = AmbrelMenuFeature;
using Effect = feature_store::Effect<Feature::Action>;
using Send = feature_store::Send<Feature::Action>;

namespace {

runtime::Awaitable<void> follow_switch(Send send) {
  auto signal = dependencies::get<MenuSwitchSignalClient>();
  auto postings = co_await signal->postings();
  for (;;) {
    auto next = co_await postings.next();
    // An empty result means the stream is over, which a failed registration causes at once; the
    // effect then simply ends.
    if (!next) break;
    send(Feature::SwitchSignalled{});
  }
}

// Taking the client by value puts a reference in the coroutine frame, so it outlives the effect's
// lambda while post() is suspended.
runtime::Awaitable<void> post_switch(std::shared_ptr<const MenuSwitchSignalClient> signal) {
  co_await signal->post();
}

}  // namespace

// seen is copied out of values, so values must stay declared before seen: members are initialised
// in declaration order, not in the order written here.
AmbrelMenuFeature::State::State() : values(MenuValues::shared()), seen(values->snapshot()) {}
AmbrelMenuFeature::State::State(std::shared_ptr<MenuValues> v) : values(std::move(v)), seen(values->snapshot()) {}

std::vector<AmbrelOpenSession> AmbrelMenuFeature::State::people() const {
  std::vector<AmbrelOpenSession> unique;
  for (const auto& s : sessions()) {
    // Keeps the first of equal sessions, in order. The service counts in the comparison, so Ann on
    // Screen Sharing and Ann on Remote Login stay two entries.
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
  }
  return unique;
}

feature_store::Reducer<Feature::State, Feature::Action> AmbrelMenuFeature::reducer(std::optional<std::string> kestrune,
                                                                                   OpenURL open_url) {
  return [kestrune = std::move(kestrune), open_url = std::move(open_url)](State& state,
                                                                         const Action& action) -> Effect {
    if (const auto* inserted = std::get_if<MenuBarItemInserted>(&action)) {
      state.values->set_menu_bar_item(inserted->inserted);
      state.read();
      return Effect::none();
    }
    if (const auto* toggled = std::get_if<ReachSwitchToggled>(&action)) {
      // The stored flag is the reverse of the toggle: on = true writes paused = false. The write
      // comes before the post, so a listener that rereads on the signal finds the new value.
      state.values->set_paused(!toggled->on);
      state.read();
      // The client in force now posts, whatever is in force when the effect runs.
      return Effect::run([signal = dependencies::get<MenuSwitchSignalClient>()](Send) {
        return post_switch(signal);
      });
    }
    if (std::holds_alternative<OpenKestruneButtonTapped>(action)) {
      if (!kestrune || !open_url) return Effect::none();
      return Effect::run([open_url, url = *kestrune](Send) { return open_url(url); });
    }
    if (std::holds_alternative<SwitchSignalled>(action)) {
      // The effect captures the shared values and not the state, which is only lent to the reducer
      // for the call.
      return Effect::run([values = state.values](Send send) -> runtime::Awaitable<void> {
        values->reload_switch();
        send(SharedValuesChanged{});
        co_return;
      });
    }
    if (std::holds_alternative<SharedValuesChanged>(action)) {
      state.read();
      return Effect::none();
    }
    if (std::holds_alternative<Task>(action)) {
      return Effect::run([](Send send) { return follow_switch(std::move(send)); });
    }
    return Effect::none();
  };
}

std::string session_person(const AmbrelOpenSession& session) {
  // No guest at all gives "You", a guest with an empty name gives "Guest", and otherwise the name
  // itself is shown.
  return !session.guest ? "You" : session.guest->empty() ? "Guest" : *session.guest;
}

std::string session_row(const AmbrelOpenSession& session) {
  return session_person(session) + " \u00B7 " +
         (session.service == ambrel_directory_store::AmbrelService::ScreenSharing ? "Screen Sharing" : "Remote Login");
}

std::vector<MenuItem> menu_items(const AmbrelMenuFeature::State& state, bool share_window) {
  using K = MenuItem::Kind;
  std::vector<MenuItem> items;
  items.push_back({K::Toggle, kReachToggleTitle, true, state.isReachable()});
  if (state.isConnecting()) items.push_back({K::Text, "Connecting\u2026", false, false});
  if (state.isReachable()) {
    items.push_back({K::Divider, "", false, false});
    items.push_back({K::Header, "Connected Now", false, false});
    const auto people = state.people();
    if (people.empty()) items.push_back({K::Text, "No One", false, false});
    for (const auto& session : people) {
      items.push_back({K::Text, session_row(session), false, false, session_person(session)});
    }
  }
  items.push_back({K::Divider, "", false, false});
  if (share_window) {
    // Nothing to share while the switch is off, whatever host an earlier run left published.
    items.push_back({K::Button, kShareWindowTitle, state.host().has_value() && state.isReachable(), false});
    items.push_back({K::Divider, "", false, false});
    items.push_back({K::Button, kQuitTitle, true, false});
  } else {
    items.push_back({K::Button, "Open Kestrune", true, false});
  }
  return items;
}

MenuLabel menu_label(const AmbrelMenuFeature::State& state) {
  if (state.isInUse()) return {"point.3.filled.connected.trianglepath.dotted", "Kestrune Ambrel, in use"};
  return {"point.3.connected.trianglepath.dotted", "Kestrune Ambrel"};
}

}  // namespace ambrel_menu_feature
