/*
 * Scripts an engine host and the surroundings of a hosting helper, so that tests decide when each
 * wait ends and what it yields. A test queues a value or sets a flag on the host double, which
 * wakes the coroutines waiting on its one notifier; each then rechecks its own condition. The
 * fixture hands the helper callbacks that lead back to itself, and its bind step makes a new
 * double for each successful bind. The fixture and its doubles write to one shared journal, so the
 * order of calls can be checked across hosts.
 */
#include "hosting_fakes.hpp"

#include <algorithm>
#include <stdexcept>

#include "dbus/errors.hpp"

namespace ambrel_hosting {

// Releases the same waits as close() but leaves the journal alone, so a test can tell an engine
// that ended from one the helper closed.
void FakeHost::end() {
  closed = true;
  notify_.notify_all();
}

void FakeHost::push_sessions(std::vector<bindings::OpenSession> s) {
  sessions.push_back(std::move(s));
  notify_.notify_all();
}

void FakeHost::push_guests(Bytes g) {
  guest_lists.push_back(std::move(g));
  notify_.notify_all();
}

void FakeHost::reach_relay() {
  reaches_relay = true;
  notify_.notify_all();
}

void FakeHost::push_event(bindings::HostEvent e) {
  events.push_back(std::move(e));
  notify_.notify_all();
}

runtime::Awaitable<void> FakeHost::announce_here() {
  journal_->push_back("here");
  // The call is in the journal before it can fail: with here_failures at 2, two calls throw, the
  // third succeeds and "here" appears three times.
  if (here_failures > 0) {
    --here_failures;
    throw bindings::AmbrelError::with_message(bindings::AmbrelError::Case::Publish, "no home relay");
  }
  co_return;
}

runtime::Awaitable<void> FakeHost::announce_leaving() {
  journal_->push_back("leaving");
  // The delay comes before the failure check, so an announcement can be slow and then fail. An
  // entry "leaving" with no "left" after it means that it did not complete.
  if (leaving_takes.count() > 0) co_await runtime::sleep(leaving_takes);
  if (leaving_fails) throw bindings::AmbrelError::with_message(bindings::AmbrelError::Case::Publish, "no discovery relay");
  journal_->push_back("left");
}

runtime::Awaitable<void> FakeHost::close() {
  journal_->push_back("close");
  closed = true;
  notify_.notify_all();
  co_return;
}

runtime::Awaitable<std::optional<Bytes>> FakeHost::guests_changed() {
  co_await notify_.wait_until([this] { return closed || !guest_lists.empty(); });
  // Lists queued before the close are still handed out; nullopt comes only once the host is closed
  // and the queue is empty.
  if (guest_lists.empty()) co_return std::nullopt;
  auto g = std::move(guest_lists.front());
  guest_lists.pop_front();
  co_return g;
}

Bytes FakeHost::id() {
  return id_;
}

runtime::Awaitable<std::optional<bindings::HostEvent>> FakeHost::next_event() {
  co_await notify_.wait_until([this] { return closed || !events.empty(); });
  if (events.empty()) co_return std::nullopt;
  auto e = std::move(events.front());
  events.pop_front();
  co_return e;
}

runtime::Awaitable<void> FakeHost::online() {
  co_await notify_.wait_until([this] { return closed || reaches_relay; });
}

runtime::Awaitable<bindings::HostReach> FakeHost::reach() {
  bindings::HostReach known;
  if (!reaches_relay) {
    known.relay = "https://relay.test/: it refuses relay connections (it answered 503 Service Unavailable)";
  }
  known.discovery = discovery_failure;
  co_return known;
}

void FakeHost::restore_guests(const Bytes& kept) {
  journal_->push_back("restore");
  restored.push_back(kept);
}

// Ports 22 and 5900 without media are recorded as "serve 22 5900 media none as Test Computer". The
// entry is written before the wait, and the call returns only when the host is closed.
runtime::Awaitable<void> FakeHost::serve(std::vector<std::uint16_t> ports, std::optional<std::uint16_t> media,
                                         std::string name) {
  std::string line = "serve";
  for (auto p : ports) line += " " + std::to_string(p);
  line += " media " + (media ? std::to_string(*media) : std::string("none")) + " as " + name;
  journal_->push_back(line);
  co_await notify_.wait_until([this] { return closed; });
}

runtime::Awaitable<std::optional<std::vector<bindings::OpenSession>>> FakeHost::sessions_changed() {
  co_await notify_.wait_until([this] { return closed || !sessions.empty(); });
  if (sessions.empty()) co_return std::nullopt;
  auto s = std::move(sessions.front());
  sessions.pop_front();
  co_return s;
}

void FakeHost::set_owner_groups(const std::vector<Bytes>& groups) {
  journal_->push_back("groups " + std::to_string(groups.size()));
  owner_groups.push_back(groups);
}

HostingTest::HostingTest() {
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
  env.answering_services = [this]() -> runtime::Awaitable<std::set<ambrel_directory_store::AmbrelService>> {
    // The flag is read at each probe, so a test may change it after construction. This body is a
    // coroutine that reaches the fixture through the lambda's capture, so the lambda must outlive
    // it.
    if (probe_fails_) throw std::runtime_error("the probe could not make a socket (Too many open files)");
    co_return answering_;
  };
  env.serving_started = [this](const ambrel_address::AmbrelAddress& a) { started_.push_back(a); };
  env.open_sessions = &sessions_;
  env.people_changes = &people_changes_;
  env.serving = &serving_;
  helper_.emplace(std::move(env));
}

HostingTest::~HostingTest() {
  // Nothing may still wait on a double when the doubles go.
  for (auto& r : running_) r.cancel();
  // Cancelled hosting unwinds here while its hosts are still open; the second run lets the waits
  // released below finish.
  run();
  for (auto& h : hosts_) h->end();
  if (power_made_) power_in_.finish();
  run();
}

runtime::Awaitable<std::shared_ptr<bindings::AmbrelHostProtocol>> HostingTest::bind(Bytes key) {
  journal_.push_back("bind");
  if (bind_failures_ > 0) {
    --bind_failures_;
    throw bindings::AmbrelError::with_message(bindings::AmbrelError::Case::Bind, "no socket");
  }
  auto host = std::make_shared<FakeHost>(bindings::public_key(key), &journal_);
  // Copied at bind time: changing relays_answer_ later affects only hosts bound afterwards, while
  // reach_relay() changes one already bound.
  host->reaches_relay = relays_answer_;
  hosts_.push_back(host);
  co_return host;
}

runtime::Awaitable<void> HostingTest::prepare() {
  ++prepared_;
  co_return;
}

runtime::Awaitable<void> HostingTest::post(AmbrelSessionNotice n) {
  notices_.push_back(std::move(n));
  co_return;
}

runtime::Awaitable<diagnostics::Result<PowerEvents>> HostingTest::power_events() {
  if (!power_available_) {
    co_return diagnostics::Error(power::PowerErrc::NoSystemBus)
        .with_source(diagnostics::Error(dbus::BusErrc::NoBus).with_detail("no system bus here"));
  }
  auto [in, out] = runtime::make_stream<power::SystemPower::Event>();
  // Each call replaces the producer, so a test's events go to the newest stream only.
  power_in_ = in;
  power_made_ = true;
  auto stream = std::make_shared<runtime::AsyncStream<power::SystemPower::Event>>(std::move(out));
  co_return PowerEvents{[stream] { return stream->next(); }};
}

void HostingTest::set_paused(bool paused) {
  defaults_->set(kPausedKey, paused);
  coroutine_harness::start(io_, switch_->post());
  run();
}

coroutine_harness::Spawned<std::monostate> HostingTest::start_hosting(std::string account) {
  auto h = coroutine_harness::start(io_, helper_->host(std::move(account)));
  // Kept so that the destructor can cancel it.
  running_.push_back(h);
  run();
  return h;
}

std::string HostingTest::own_address(const std::string& account) const {
  // The account's host key must already be in the keychain, since at() throws otherwise.
  const auto key = keychain_.items.at({AmbrelKeyItem::Host, account}).data;
  return ambrel_address::AmbrelAddress::fromHostKey(bindings::public_key(key))->host();
}

int HostingTest::count(const std::string& entry) const {
  // Matches whole entries: "serve" does not count "serve 22 media none as Test Computer".
  return static_cast<int>(std::count(journal_.begin(), journal_.end(), entry));
}

bool HostingTest::logged(const std::string& text) const {
  for (const auto& m : log_.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> HostingTest::logged_at_least(diagnostics::Level level) const {
  std::vector<std::string> out;
  for (const auto& e : log_.entries()) {
    if (e.level >= level) out.push_back(e.message);
  }
  return out;
}

void HostingTest::make_group_keys() {
  // A copy is needed because emplace destroys the old helper before building the new one. Call
  // this before start_hosting(), whose coroutine belongs to the helper it was started on.
  auto env = helper_->environment();
  env.makes_group_keys = true;
  helper_.emplace(std::move(env));
}

}  // namespace ambrel_hosting
