// An engine host double whose waits the test feeds, and the environment of a
// hosting service around it: an in-memory keychain, a settings file in a
// temporary folder, the switch of this process only, recorded notices and
// scripted sleep and wake, all on the manual clock.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_hosting/ambrel_helper.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/log.hpp"
#include "fake_keychain.hpp"
#include "runtime/notify.hpp"
#include "runtime/time.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {

namespace bindings = ambrel_core_bindings;

class FakeHost : public bindings::AmbrelHostProtocol {
 public:
  FakeHost(Bytes id, std::vector<std::string>* journal) : id_(std::move(id)), journal_(journal) {}

  bool closed = false;
  std::deque<std::vector<bindings::OpenSession>> sessions;
  std::deque<Bytes> guest_lists;
  std::deque<bindings::HostEvent> events;
  int here_failures = 0;
  bool leaving_fails = false;
  runtime::Duration leaving_takes{0};
  std::vector<std::vector<Bytes>> owner_groups;
  std::vector<Bytes> restored;
  bool reaches_relay = true;
  // Why the discovery relay did not take the last publication; none when it did.
  std::optional<std::string> discovery_failure;

  void end() {
    closed = true;
    notify_.notify_all();
  }
  void push_sessions(std::vector<bindings::OpenSession> s) {
    sessions.push_back(std::move(s));
    notify_.notify_all();
  }
  void push_guests(Bytes g) {
    guest_lists.push_back(std::move(g));
    notify_.notify_all();
  }
  void reach_relay() {
    reaches_relay = true;
    notify_.notify_all();
  }
  void push_event(bindings::HostEvent e) {
    events.push_back(std::move(e));
    notify_.notify_all();
  }

  runtime::Awaitable<void> announce_here() override {
    journal_->push_back("here");
    if (here_failures > 0) {
      --here_failures;
      throw bindings::AmbrelError::with_message(bindings::AmbrelError::Case::Publish, "no home relay");
    }
    co_return;
  }
  runtime::Awaitable<void> announce_leaving() override {
    journal_->push_back("leaving");
    if (leaving_takes.count() > 0) co_await runtime::sleep(leaving_takes);
    if (leaving_fails) throw bindings::AmbrelError::with_message(bindings::AmbrelError::Case::Publish, "unreachable");
    journal_->push_back("left");
  }
  runtime::Awaitable<void> close() override {
    journal_->push_back("close");
    closed = true;
    notify_.notify_all();
    co_return;
  }
  runtime::Awaitable<std::optional<Bytes>> guests_changed() override {
    co_await notify_.wait_until([this] { return closed || !guest_lists.empty(); });
    if (guest_lists.empty()) co_return std::nullopt;
    auto g = std::move(guest_lists.front());
    guest_lists.pop_front();
    co_return g;
  }
  Bytes id() override { return id_; }
  runtime::Awaitable<std::optional<bindings::HostEvent>> next_event() override {
    co_await notify_.wait_until([this] { return closed || !events.empty(); });
    if (events.empty()) co_return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    co_return e;
  }
  // Online once it reaches a relay; the wait ends with the host too.
  runtime::Awaitable<void> online() override {
    co_await notify_.wait_until([this] { return closed || reaches_relay; });
  }
  runtime::Awaitable<bindings::HostReach> reach() override {
    bindings::HostReach known;
    if (!reaches_relay) known.relay = "https://relay.test/ accepts no relay connection: 503";
    known.discovery = discovery_failure;
    co_return known;
  }
  void restore_guests(const Bytes& kept) override {
    journal_->push_back("restore");
    restored.push_back(kept);
  }
  runtime::Awaitable<void> serve(std::vector<std::uint16_t> ports, std::optional<std::uint16_t> media,
                                 std::string name) override {
    std::string line = "serve";
    for (auto p : ports) line += " " + std::to_string(p);
    line += " media " + (media ? std::to_string(*media) : std::string("none")) + " as " + name;
    journal_->push_back(line);
    co_await notify_.wait_until([this] { return closed; });
  }
  runtime::Awaitable<std::optional<std::vector<bindings::OpenSession>>> sessions_changed() override {
    co_await notify_.wait_until([this] { return closed || !sessions.empty(); });
    if (sessions.empty()) co_return std::nullopt;
    auto s = std::move(sessions.front());
    sessions.pop_front();
    co_return s;
  }
  void set_owner_groups(const std::vector<Bytes>& groups) override {
    journal_->push_back("groups " + std::to_string(groups.size()));
    owner_groups.push_back(groups);
  }

 private:
  Bytes id_;
  std::vector<std::string>* journal_;
  runtime::Notify notify_;
};

class HostingTest : public coroutine_harness::RuntimeTest {
 public:  // the tests' tables reach in through a reference
  static constexpr const char* kAccount = "YWNjb3VudA==";
  static constexpr const char* kName = "Test Computer";

  HostingTest() {
    scope_.set(keychain_.client());
    defaults_ = std::make_shared<user_defaults::UserDefaults>(dir_.path() / "settings.json");
    switch_ = std::make_shared<AmbrelSwitch>(std::nullopt, ex());
    AmbrelHostingEnvironment env;
    env.executor = ex();
    env.defaults = defaults_;
    env.switch_signal = switch_;
    env.bind = [this](Bytes key) { return bind(std::move(key)); };
    env.host_name = kName;
    env.notices = {
        .prepare = [this] { return prepare(); },
        .post = [this](AmbrelSessionNotice n) { return post(std::move(n)); },
    };
    env.power_events = [this] { return power_events(); };
    env.serving_started = [this](const ambrel_address::AmbrelAddress& a) { started_.push_back(a); };
    env.open_sessions = &sessions_;
    env.people_changes = &people_changes_;
    env.serving = &serving_;
    helper_.emplace(std::move(env));
  }
  ~HostingTest() override {
    // Nothing may still wait on a double when the doubles go.
    for (auto& r : running_) r.cancel();
    run();
    for (auto& h : hosts_) h->end();
    if (power_made_) power_in_.finish();
    run();
  }

  runtime::Awaitable<std::shared_ptr<bindings::AmbrelHostProtocol>> bind(Bytes key) {
    journal_.push_back("bind");
    if (bind_failures_ > 0) {
      --bind_failures_;
      throw bindings::AmbrelError::with_message(bindings::AmbrelError::Case::Bind, "no socket");
    }
    auto host = std::make_shared<FakeHost>(bindings::public_key(key), &journal_);
    host->reaches_relay = relays_answer_;
    hosts_.push_back(host);
    co_return host;
  }
  runtime::Awaitable<void> prepare() {
    ++prepared_;
    co_return;
  }
  runtime::Awaitable<void> post(AmbrelSessionNotice n) {
    notices_.push_back(std::move(n));
    co_return;
  }
  runtime::Awaitable<std::optional<PowerEvents>> power_events() {
    if (!power_available_) co_return std::nullopt;
    auto [in, out] = runtime::make_stream<power::SystemPower::Event>();
    power_in_ = in;
    power_made_ = true;
    auto stream = std::make_shared<runtime::AsyncStream<power::SystemPower::Event>>(std::move(out));
    co_return PowerEvents{[stream] { return stream->next(); }};
  }

  // Writes the switch, then posts, as the menu does.
  void set_paused(bool paused) {
    defaults_->set(kPausedKey, paused);
    coroutine_harness::start(io_, switch_->post());
    run();
  }
  coroutine_harness::Spawned<std::monostate> start_hosting(std::string account = kAccount) {
    auto h = coroutine_harness::start(io_, helper_->host(std::move(account)));
    running_.push_back(h);
    run();
    return h;
  }
  FakeHost& host() { return *hosts_.back(); }
  std::string own_address(const std::string& account = kAccount) const {
    const auto key = keychain_.items.at({AmbrelKeyItem::Host, account}).data;
    return ambrel_address::AmbrelAddress::fromHostKey(bindings::public_key(key))->host();
  }
  int count(const std::string& entry) const { return static_cast<int>(std::count(journal_.begin(), journal_.end(), entry)); }
  bool logged(const std::string& text) const {
    for (const auto& m : log_.messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  FakeKeychain keychain_;
  dependencies::TestScope scope_;
  test_ca::TempDir dir_;
  diagnostics::LogCapture log_;
  std::shared_ptr<user_defaults::UserDefaults> defaults_;
  std::shared_ptr<AmbrelSwitch> switch_;
  OpenSessions sessions_;
  PeopleChanges people_changes_;
  Serving serving_;
  std::optional<AmbrelHelper> helper_;

  std::vector<std::string> journal_;
  std::vector<std::shared_ptr<FakeHost>> hosts_;
  int bind_failures_ = 0;
  bool relays_answer_ = true;
  int prepared_ = 0;
  std::vector<AmbrelSessionNotice> notices_;
  bool power_available_ = true;
  runtime::StreamProducer<power::SystemPower::Event> power_in_;
  bool power_made_ = false;
  std::vector<ambrel_address::AmbrelAddress> started_;
  std::vector<coroutine_harness::Spawned<std::monostate>> running_;
};

}  // namespace ambrel_hosting
