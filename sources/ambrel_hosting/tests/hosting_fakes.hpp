// An engine host double whose waits the test feeds, and the environment of a
// hosting service around it: an in-memory keychain, a settings file in a
// temporary folder, the switch of this process only, recorded notices and
// scripted sleep and wake, all on the manual clock. Their bodies are in
// hosting_fakes.cpp, compiled once for every test unit that uses them.
#pragma once

#include <deque>
#include <memory>
#include <set>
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

  void end();
  void push_sessions(std::vector<bindings::OpenSession> s);
  void push_guests(Bytes g);
  void reach_relay();
  void push_event(bindings::HostEvent e);

  runtime::Awaitable<void> announce_here() override;
  runtime::Awaitable<void> announce_leaving() override;
  runtime::Awaitable<void> close() override;
  runtime::Awaitable<std::optional<Bytes>> guests_changed() override;
  Bytes id() override;
  runtime::Awaitable<std::optional<bindings::HostEvent>> next_event() override;
  // Online once it reaches a relay; the wait ends with the host too.
  runtime::Awaitable<void> online() override;
  runtime::Awaitable<bindings::HostReach> reach() override;
  void restore_guests(const Bytes& kept) override;
  runtime::Awaitable<void> serve(std::vector<std::uint16_t> ports, std::optional<std::uint16_t> media,
                                 std::string name) override;
  runtime::Awaitable<std::optional<std::vector<bindings::OpenSession>>> sessions_changed() override;
  void set_owner_groups(const std::vector<Bytes>& groups) override;

 private:
  Bytes id_;
  std::vector<std::string>* journal_;
  runtime::Notify notify_;
};

class HostingTest : public coroutine_harness::RuntimeTest {
 public:  // the tests' tables reach in through a reference
  static constexpr const char* kAccount = "YWNjb3VudA==";
  static constexpr const char* kName = "Test Computer";

  HostingTest();
  ~HostingTest() override;

  runtime::Awaitable<std::shared_ptr<bindings::AmbrelHostProtocol>> bind(Bytes key);
  runtime::Awaitable<void> prepare();
  runtime::Awaitable<void> post(AmbrelSessionNotice n);
  runtime::Awaitable<diagnostics::Result<PowerEvents>> power_events();

  // Writes the switch, then posts, as the menu does.
  void set_paused(bool paused);
  coroutine_harness::Spawned<std::monostate> start_hosting(std::string account = kAccount);
  FakeHost& host() { return *hosts_.back(); }
  std::string own_address(const std::string& account = kAccount) const;
  int count(const std::string& entry) const;
  bool logged(const std::string& text) const;
  /// The messages logged at `level` or above.
  std::vector<std::string> logged_at_least(diagnostics::Level level) const;
  /// Hosts from now on as the stand-alone program does, making the account's group keys.
  void make_group_keys();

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
  /// What the probe of this computer's services answers.
  std::set<ambrel_directory_store::AmbrelService> answering_{ambrel_directory_store::AmbrelService::ScreenSharing,
                                                             ambrel_directory_store::AmbrelService::Ssh};
  /// Whether that probe fails instead.
  bool probe_fails_ = false;
  runtime::StreamProducer<power::SystemPower::Event> power_in_;
  bool power_made_ = false;
  std::vector<ambrel_address::AmbrelAddress> started_;
  std::vector<coroutine_harness::Spawned<std::monostate>> running_;
};

}  // namespace ambrel_hosting
