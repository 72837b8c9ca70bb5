// Invite notes and presence records against the project's discovery relay on
// loopback: the engine's limits and the publisher's waits run on the manual
// clock, the fixture answers in real time.
#include <gtest/gtest.h>

#include "admission.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "engine_core.hpp"
#include "fixture_process/fixture_process.hpp"
#include "invites.hpp"
#include "notes.hpp"
#include "pellok/beacon_relay_client.hpp"
#include "pellok_dns/beacon.hpp"
#include "pellok_dns/endpoint_info.hpp"
#include "presence.hpp"
#include "presence_records.hpp"
#include "runtime/task.hpp"
#include "test_ca/test_ca.hpp"

namespace ambrel_core {
namespace {

using namespace std::chrono_literals;
using fixture_process::FixtureProcess;
using fixture_process::fixture_program;

Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

class DiscoveryTest : public coroutine_harness::RuntimeTest {
 protected:
  DiscoveryTest() {
    // Packets of one process are dated later and later whatever the clock says: start past the
    // last one (and in the relay's past, which refuses packets dated an hour into its future).
    const auto last = std::chrono::microseconds(pellok_dns::next_timestamp(0));
    const auto past = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(2));
    clock_.set_wall(runtime::WallTime(std::max(last, past) + std::chrono::minutes(1)));
    const auto issued = ca.issue({}, {"127.0.0.1"});
    relay = std::make_unique<FixtureProcess>(
        fixture_program("discovery_launcher"),
        std::vector<std::string>{"--control", "--port", "0", "--cert", dir.write("chain.pem", issued.chain_pem).string(), "--key",
                                 dir.write("key.pem", issued.key_pem).string(), "--address", "127.0.0.1"});
    client = std::make_shared<const discovery::Client>(
        ex(), "https://127.0.0.1:" + std::to_string(relay->port("port")) + "/beacon",
        *pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config(), resolver(), std::nullopt);
  }

  static pellok_dns::DnsResolver resolver() {
    pellok_dns::DnsResolverConfig config;
    config.use_system_config = false;
    config.fallback_mode.reset();
    return pellok_dns::DnsResolver::create(config);
  }

  // Runs `op` to its end, letting the fixture answer in real time; the manual clock stays.
  template <class T>
  T finish(runtime::Awaitable<T> op) {
    auto task = runtime::spawn<T>(ex(), std::move(op));
    EXPECT_TRUE(settle([&] { return task.is_finished(); }));
    std::optional<T> out;
    auto waiter = runtime::spawn<void>(ex(), [](runtime::Task<T>& t, std::optional<T>& o) -> runtime::Awaitable<void> {
      o.emplace(co_await t.join());
    }(task, out));
    run();
    return std::move(*out);
  }

  std::size_t puts() { return std::stoul(FixtureProcess::field(relay->command("counts"), "puts")); }

  // Lets real time pass until the relay has taken `n` publications in all.
  bool until_puts(std::size_t n) {
    return settle([&] { return puts() >= n; }, 20s);
  }

  std::optional<Key> note_host(const Key& lookup_key) {
    return finish(notes::resolve_invite_note(client.get(), lookup_key, clock_));
  }

  test_ca::TestCa ca;
  test_ca::TempDir dir;
  std::unique_ptr<FixtureProcess> relay;
  std::shared_ptr<const discovery::Client> client;
};

Invite invite_of(std::uint8_t id, const Key& lookup_key, std::uint64_t now) {
  Invite i;
  i.id = key_of(id);
  i.ports = {22};
  i.redeem_until = now + 7 * 86400;
  i.owner = key_of(0xAA);
  i.note_secret = lookup_key;
  return i;
}

TEST_F(DiscoveryTest, PublisherKeepsOneLiveNotePerPendingInvite) {
  auto core = std::make_shared<EngineCore>(key_of(0x11));
  const std::uint64_t now = unix_seconds(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(clock_.wall_now().time_since_epoch())));
  const Key first = invites::derive("ybndrfg8ejkmcpqx").lookup_key;
  const Key second = invites::derive("ot1uwisza345h769").lookup_key;
  const Key third = invites::derive("pqxot1uwisza345h").lookup_key;
  core->update_state([&](HostState& s) {
    s.owner_groups.insert(key_of(0xAA));
    s.invites = {invite_of(1, first, now), invite_of(2, second, now)};
    return true;
  });
  auto publisher = runtime::spawn<void>(ex(), notes::publish_notes(core, client, clock_));

  // Both notes at once.
  ASSERT_TRUE(until_puts(2));
  EXPECT_EQ(note_host(first), core->public_key);
  EXPECT_EQ(note_host(second), core->public_key);

  // A redeemed (here: removed) invite's note is withdrawn at once.
  core->update_state([&](HostState& s) { return s.remove_invite(key_of(1)); });
  ASSERT_TRUE(until_puts(3));
  EXPECT_EQ(note_host(first), std::nullopt);
  EXPECT_EQ(note_host(second), core->public_key);

  // A publication the relay never answers fails at 10 seconds and is tried
  // again 30 seconds later.
  relay->command("hang on");
  core->update_state([&](HostState& s) {
    s.invites.push_back(invite_of(3, third, now));
    return true;
  });
  run();
  advance(discovery::kExchangeLimit);
  relay->command("hang off");
  const std::size_t before_retry = puts();
  advance(notes::kRetryAfter);
  ASSERT_TRUE(until_puts(before_retry + 1));
  EXPECT_EQ(note_host(third), core->public_key);

  // An hour after a pass that went well, every live note goes out again.
  const std::size_t before_hour = puts();
  advance(notes::kRepublishAfter);
  ASSERT_TRUE(until_puts(before_hour + 2));

  core->close();
  run();
  EXPECT_TRUE(settle([&] { return publisher.is_finished(); }));
}

// A relay that takes requests and never answers: every engine exchange with
// it ends at 10 seconds on the engine's clock, as a failure or as nothing.
TEST_F(DiscoveryTest, ASilentRelayTimesOutAtTenSeconds) {
  relay->command("hang on");
  const Key lookup_key = invites::derive("ybndrfg8ejkmcpqx").lookup_key;
  const Key host_secret = key_of(0x21);
  const auto home = pellok_base::RelayUrl::parse("https://relay.test/");
  const auto published_note = [&]() -> runtime::Awaitable<std::string> {
    auto r = co_await notes::publish_invite_note(client.get(), lookup_key, key_of(0x33), true, clock_);
    co_return r ? "published" : r.error().message;
  };
  const auto announced = [&]() -> runtime::Awaitable<std::string> {
    auto r = co_await presence::publish(client.get(), host_secret, home, clock_);
    co_return r ? "published" : r.error().message;
  };
  const auto resolved_note = [&]() -> runtime::Awaitable<std::string> {
    auto r = co_await notes::resolve_invite_note(client.get(), lookup_key, clock_);
    co_return r ? "a host" : "nothing";
  };
  const auto read_presence = [&]() -> runtime::Awaitable<std::string> {
    const bool online = co_await presence::read(client.get(), admission::public_key(host_secret), clock_);
    co_return online ? "online" : "offline";
  };
  const struct {
    const char* name;
    std::function<runtime::Awaitable<std::string>()> op;
    const char* outcome;
  } cases[] = {
      {"publishing a note", published_note, "timed out"},
      {"announcing presence", announced, "timed out"},
      {"resolving a note", resolved_note, "nothing"},
      {"reading presence", read_presence, "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = runtime::spawn<std::string>(ex(), c.op());
    run();
    advance(discovery::kExchangeLimit - 1ms);
    EXPECT_FALSE(task.is_finished());
    advance(1ms);
    ASSERT_TRUE(task.is_finished());
    std::string outcome;
    auto waiter = runtime::spawn<void>(ex(), [](runtime::Task<std::string>& t, std::string& o) -> runtime::Awaitable<void> {
      o = co_await t.join();
    }(task, outcome));
    run();
    EXPECT_EQ(outcome, c.outcome);
  }
}

// Whoever knows a code can sign its note; one dated far ahead would outlive
// every honest republication, so readers refuse notes from the future.
TEST_F(DiscoveryTest, ANoteDatedMoreThanTenMinutesAheadIsRefused) {
  const struct {
    const char* code;
    runtime::Duration ahead;
    bool read;
  } cases[] = {
      {"ybndrfg8ejkmcpqx", 9min, true},
      {"ot1uwisza345h769", 11min, false},
      {"pqxot1uwisza345h", 1h, false},
  };
  const Key host = admission::public_key(key_of(0x44));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Key lookup_key = invites::derive(c.code).lookup_key;
    const auto reader_now = clock_.wall_now();
    clock_.set_wall(reader_now + c.ahead);
    auto published = finish(notes::publish_invite_note(client.get(), lookup_key, host, true, clock_));
    clock_.set_wall(reader_now);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    EXPECT_EQ(note_host(lookup_key).has_value(), c.read);
  }
}

TEST_F(DiscoveryTest, PresenceHereNamesTheHomeRelayAndLeavingNothing) {
  const Key secret = key_of(0x55);
  const Key host = admission::public_key(secret);
  const auto home = *pellok_base::RelayUrl::parse("https://home-relay.test/");
  const auto fetch = [&]() {
    return finish([](const discovery::Client* c, Key k, runtime::Clock& clk)
                      -> runtime::Awaitable<std::optional<pellok_dns::EndpointInfo>> {
      auto packet = co_await discovery::resolve(c, k, clk);
      if (!packet) co_return std::nullopt;
      auto info = pellok_dns::EndpointInfo::from_signed_packet(*packet);
      if (!info) co_return std::nullopt;
      co_return std::move(*info);
    }(client.get(), host, clock_));
  };

  ASSERT_TRUE(finish(presence::publish(client.get(), secret, home, clock_)).has_value());
  auto here = fetch();
  ASSERT_TRUE(here.has_value());
  ASSERT_EQ(here->data.addrs.size(), 1u);
  EXPECT_EQ(*here->data.addrs[0].relay(), home);
  EXPECT_FALSE(here->data.user_data.has_value());
  EXPECT_TRUE(finish(presence::read(client.get(), host, clock_)));
  EXPECT_EQ(presence::relay_hint(host), home.str());

  ASSERT_TRUE(finish(presence::publish(client.get(), secret, std::nullopt, clock_)).has_value());
  auto leaving = fetch();
  ASSERT_TRUE(leaving.has_value());
  EXPECT_TRUE(leaving->data.addrs.empty());
  EXPECT_FALSE(finish(presence::read(client.get(), host, clock_)));
  EXPECT_EQ(presence::relay_hint(host), std::nullopt);
}

}  // namespace
}  // namespace ambrel_core
