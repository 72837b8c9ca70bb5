// The application's side of the engine over two live engines: a host (the engine's host object
// through its mirror) and the endpoints of an owner device and of guests with the live invites,
// streams and presence clients, all through the real engine library. Everything runs in a network
// namespace the test makes (loopback, and a link holding the default route to a second, empty
// namespace, so that the engines have a direct address that leads nowhere outside), with the relay
// and discovery relay servers inside it, reached through the deployment settings of the
// environment. The whole process moves into the namespace, so each test runs in a process of its
// own (as CTest runs them). Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/serving.hpp"
#include "ambrel_hosting/sharing_clients.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "crypto/crypto.hpp"
#include "dependencies/dependencies.hpp"
#include "runtime/clock.hpp"
#include "deployment/deployment.hpp"
#include "fake_keychain.hpp"
#include "netns_lab/netns_lab.hpp"
#include "tcp_echo/tcp_echo.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {
namespace {

using namespace std::chrono_literals;
using ambrel_core_bindings::AmbrelError;
using ambrel_core_bindings::AmbrelHost;
using ambrel_core_bindings::ControlRefusal;
using ambrel_directory_store::AmbrelService;
using ambrel_invites::AmbrelGuestAccess;
using ambrel_invites::AmbrelInviteError;
using ambrel_presence::AmbrelPath;
using ambrel_streams::AmbrelStreamError;
using tcp_echo::echo_through;
using tcp_echo::EchoService;
namespace bindings = ambrel_core_bindings;

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  crypto::random_fill(out);
  return out;
}

// Whether `fd` reaches its end (or breaks) within 30 s with nothing but `allowed` bytes before it.
bool ends(int fd, std::size_t allowed = 0) {
  std::array<std::uint8_t, 4096> buf{};
  std::size_t seen = 0;
  for (int round = 0; round < 10'000; ++round) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return true;
    seen += static_cast<std::size_t>(n);
    if (seen > allowed) return false;
  }
  return false;
}

class EngineRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole process moves in before the engine's runtime thread exists, so that its thread
    // and the fixtures start there too.
    if (const auto failed = lab_.enter_routed("e", "10.79.0.1", "x", "10.79.0.2")) {
      if (failed->unavailable) GTEST_SKIP() << failed->why;
      FAIL() << failed->why;
    }

    deployed_.emplace(dir_);

    ssh_ = std::make_unique<EchoService>(22);
    scope_.set(keychain_.client());
    defaults_ = std::make_shared<user_defaults::UserDefaults>(dir_.path() / "standard.json");

    // The host serves both services to the owner group; the owner device holds that group's key.
    owner_group_ = random_bytes(32);
    keychain_.items[{AmbrelKeyItem::Group, "owner"}] = {"owner", owner_group_, keychain_.now};
    host_ = drive(AmbrelHost::bind(random_bytes(32)));
    host_->set_owner_groups({bindings::public_key(owner_group_)});
    serving_.emplace(runtime::spawn<void>(io_.get_executor(), host_->serve({22, 5900}, 5900, "Test Host")));
    drive(host_->online());
    address_ = *AmbrelAddress::fromHostKey(host_->id());
    // Clients find the host's addresses on the discovery relay.
    for (int i = 0; i < 600 && puts() == 0; ++i) coroutine_harness::drive_for(io_, 50ms);
    ASSERT_GT(puts(), 0u);
  }

  void TearDown() override {
    for (auto& e : endpoints_) drive(e->close_client());
    if (host_) drive(host_->close());
    if (serving_) drive(serving_->wait());  // serve ends with the close
    // Closed, the host's waits answer none (a change of the guests not yet returned comes first).
    if (host_) {
      EXPECT_FALSE(drive(host_->next_event()).has_value());
      EXPECT_FALSE(drive(host_->sessions_changed()).has_value());
    }
    deployment::Deployment::clear_environment();
  }

  template <class T>
  runtime::ValueOf<T> drive(runtime::Awaitable<T> op, std::chrono::milliseconds limit = 60s,
                            std::source_location where = std::source_location::current()) {
    try {
      return coroutine_harness::drive(io_, std::move(op), limit);
    } catch (const AmbrelInviteError&) {
      throw;  // what failure_of looks for
    } catch (const AmbrelStreamError&) {
      throw;
    } catch (const std::exception& e) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << e.what();
      throw;
    }
  }
  // The failure `op` ends with, as `E`; none when it succeeds or fails otherwise.
  template <class E, class T>
  std::optional<E> failure_of(runtime::Awaitable<T> op) {
    try {
      drive(std::move(op));
    } catch (const E& e) {
      return e;
    } catch (...) {
    }
    return std::nullopt;
  }

  // The endpoints of a device of `account`, on the live engine, with an empty directory.
  AmbrelEndpoints& device(const std::string& account) {
    EndpointsEngine engine;
    engine.bind = [](Bytes key) -> runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> {
      auto bind = bindings::AmbrelClient::bind(std::move(key));
      co_return co_await std::move(bind);
    };
    engine.invite_host = [](std::string code) { return bindings::invite_host(std::move(code)); };
    engine.directory = [] { return ambrel_directory_store::AmbrelDirectoryEntries{}; };
    engine.defaults = defaults_;
    engine.published_host = [] { return std::optional<AmbrelHelperHost>(); };
    auto& e = *endpoints_.emplace_back(std::make_unique<AmbrelEndpoints>(io_.get_executor(), std::move(engine)));
    drive(e.set_account(account));
    return e;
  }

  std::size_t puts() { return deployed_->puts(); }

  netns_lab::Lab lab_{"krr"};
  test_ca::TempDir dir_;
  std::optional<deployment::Deployment> deployed_;
  std::unique_ptr<EchoService> ssh_;
  FakeKeychain keychain_;
  dependencies::TestScope scope_;
  std::shared_ptr<user_defaults::UserDefaults> defaults_;
  boost::asio::io_context io_;
  Bytes owner_group_;
  std::shared_ptr<AmbrelHost> host_;
  std::optional<runtime::Task<void>> serving_;
  AmbrelAddress address_ = *AmbrelAddress::fromHostKey(Bytes(32, 1));
  std::vector<std::unique_ptr<AmbrelEndpoints>> endpoints_;
};

TEST_F(EngineRoundTripTest, AnOwnerManagesInvitesAndAGuestRedeemsOneAndConnects) {
  auto& owner = device("owner");
  auto& guest = device("guest");
  const auto invites = live_invites(owner);
  const auto guest_invites = live_invites(guest);
  const auto streams = live_streams(guest);
  const auto presence = live_presence(guest, io_.get_executor(), defaults_);

  // Created, listed, removed.
  const auto first = drive(invites.create(address_, {AmbrelService::Ssh}, AmbrelGuestAccess::UntilRemoved));
  auto people = drive(invites.people(address_));
  ASSERT_EQ(people.invites.size(), 1u);
  EXPECT_EQ(people.invites[0].services, std::set<AmbrelService>{AmbrelService::Ssh});
  EXPECT_TRUE(people.guests.empty());
  drive(invites.removeInvite(address_, people.invites[0].id));
  EXPECT_TRUE(drive(invites.people(address_)).invites.empty());
  EXPECT_EQ(failure_of<AmbrelInviteError>(guest_invites.inspect(first)), AmbrelInviteError(AmbrelInviteError::Case::NotFound));

  // Created with both services and cancelled before it was sent.
  const auto second = drive(invites.create(address_, {AmbrelService::Ssh, AmbrelService::ScreenSharing},
                                           AmbrelGuestAccess::OneWeek));
  EXPECT_EQ(drive(invites.people(address_)).invites.at(0).services,
            (std::set<AmbrelService>{AmbrelService::Ssh, AmbrelService::ScreenSharing}));
  drive(invites.cancel(address_, second));
  EXPECT_TRUE(drive(invites.people(address_)).invites.empty());

  // The guest inspects and redeems the third; the host lists the guest under its name.
  const auto third = drive(invites.create(address_, {AmbrelService::Ssh}, AmbrelGuestAccess::OneDay));
  const auto details = drive(guest_invites.inspect(third));
  EXPECT_EQ(details.host, address_);
  EXPECT_EQ(details.hostName, "Test Host");
  EXPECT_EQ(details.services, std::set<AmbrelService>{AmbrelService::Ssh});
  EXPECT_TRUE(details.accessUntil.has_value());
  const auto grant = drive(guest_invites.redeem(third, details, "Guest Person"));
  EXPECT_EQ(grant.address, address_);
  EXPECT_EQ(grant.name, "Test Host");
  EXPECT_EQ(grant.services, std::set<AmbrelService>{AmbrelService::Ssh});
  people = drive(invites.people(address_));
  EXPECT_TRUE(people.invites.empty());
  ASSERT_EQ(people.guests.size(), 1u);
  EXPECT_EQ(people.guests[0].name, "Guest Person");
  const Bytes guest_key = people.guests[0].id;
  EXPECT_EQ(guest_key, bindings::public_key(keychain_.items.at({AmbrelKeyItem::Group, "guest"}).data));

  // The host's waits answer at once with what changed since they were last asked: the kept list
  // holds the guest, and restoring it changes nothing.
  const auto kept = drive(host_->guests_changed());
  ASSERT_TRUE(kept.has_value());
  host_->restore_guests(*kept);
  EXPECT_EQ(drive(invites.people(address_)), people);

  // The guest's stream carries bytes both ways on the direct path; the host lists its session
  // once the service answered through it.
  auto event = runtime::spawn<std::optional<bindings::HostEvent>>(io_.get_executor(), host_->next_event());
  const int fd = drive(streams.open(address_, 22));
  const timeval limit{60, 0};  // no read waits for ever
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const Bytes hello{'h', 'i'};
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), 2);
  Bytes first_back(2);
  ASSERT_EQ(::recv(fd, first_back.data(), first_back.size(), MSG_WAITALL), 2);
  EXPECT_EQ(first_back, hello);
  const auto sessions = drive(host_->sessions_changed());
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(*sessions, (std::vector<bindings::OpenSession>{{"Guest Person", 22}}));
  EXPECT_EQ(drive(event.wait()).get(), bindings::HostEvent(bindings::SessionOpened{guest_key, 22}));
  // While the session is open its path is (or becomes) direct.
  auto paths = presence.paths(address_);
  std::optional<AmbrelPath> path;
  for (int i = 0; i < 10 && path != AmbrelPath::Direct; ++i) {
    auto next = drive(paths.next(), 30s);
    if (!next) break;
    path = *next;
  }
  EXPECT_EQ(path, AmbrelPath::Direct);
  const auto payload = random_bytes(1 << 20);
  EXPECT_TRUE(echo_through(fd, payload) == payload);
  ::close(fd);

  // Announced here, the host reads as online.
  drive(host_->announce_here());
  EXPECT_TRUE(drive(presence.isOnline(address_)));

  // Removed, the guest's open session ends and a new one is refused.
  const int open = drive(streams.open(address_, 22));
  drive(invites.removeGuest(address_, guest_key));
  EXPECT_TRUE(ends(open));
  ::close(open);
  EXPECT_TRUE(drive(invites.people(address_)).guests.empty());
  const int refused = drive(streams.open(address_, 22));
  ::send(refused, "x", 1, MSG_NOSIGNAL);
  EXPECT_TRUE(ends(refused));
  ::close(refused);
}

TEST_F(EngineRoundTripTest, RefusalsAndFailuresReachTheCallerAsItsOwnErrors) {
  auto& owner = device("owner");
  auto& guest = device("guest");
  const auto invites = live_invites(owner);
  const auto guest_invites = live_invites(guest);
  const auto streams = live_streams(guest);
  const auto presence = live_presence(guest, io_.get_executor(), defaults_);
  using I = AmbrelInviteError::Case;

  // A device of an account without a group key opens nothing.
  EXPECT_EQ(failure_of<AmbrelStreamError>(streams.open(address_, 22))->kind(), AmbrelStreamError::Case::KeyNotReceived);
  // The owner redeeming an invite of its own host.
  const auto own = drive(invites.create(address_, {AmbrelService::Ssh}, AmbrelGuestAccess::OneDay));
  EXPECT_EQ(failure_of<AmbrelInviteError>(invites.redeem(own, drive(invites.inspect(own)), "Me")),
            AmbrelInviteError(I::OwnHost));
  // A code nobody published.
  const auto unknown = *ambrel_address::AmbrelInvitation::fromRandomBytes(random_bytes(10));
  EXPECT_EQ(failure_of<AmbrelInviteError>(guest_invites.inspect(unknown)), AmbrelInviteError(I::NotFound));

  // A guest that keeps redeeming a code its host does not hold is told NotFound until the host's
  // bucket for its endpoint (10 a minute) is empty, then RateLimited. Its redemption of an invite
  // the host holds, with a valid proof, is still answered.
  const auto invited = drive(invites.create(address_, {AmbrelService::Ssh}, AmbrelGuestAccess::UntilRemoved));
  const auto invited_details = drive(guest_invites.inspect(invited));
  int not_found = 0;
  std::optional<AmbrelInviteError> limited;
  for (int i = 0; i < 40 && !limited; ++i) {
    const auto failure = failure_of<AmbrelInviteError>(guest_invites.redeem(unknown, invited_details, "Stray"));
    ASSERT_TRUE(failure.has_value());
    if (*failure == AmbrelInviteError(I::NotFound)) {
      ++not_found;
    } else {
      limited = failure;
    }
  }
  EXPECT_EQ(limited, AmbrelInviteError(I::RateLimited));
  EXPECT_GE(not_found, 10);
  drive(guest_invites.redeem(invited, invited_details, "Retiring"));

  // A guest is no owner.
  EXPECT_EQ(failure_of<AmbrelInviteError>(guest_invites.people(address_)), AmbrelInviteError(I::NotOwner));
  EXPECT_EQ(failure_of<AmbrelInviteError>(guest_invites.create(address_, {AmbrelService::Ssh}, AmbrelGuestAccess::OneDay)),
            AmbrelInviteError(I::NotOwner));
  // A media session of no flows fails before anything is dialled.
  EXPECT_EQ(failure_of<AmbrelStreamError>(streams.openMedia(address_, 5900, 0))->kind(),
            AmbrelStreamError::Case::MediaUnavailable);

  // The retirement of the guest's group, delivered by the guest's client, takes it off the host,
  // and a session of the retired group ends before anything reaches the service.
  ASSERT_EQ(drive(invites.people(address_)).guests.size(), 1u);
  const Bytes guest_group = keychain_.items.at({AmbrelKeyItem::Group, "guest"}).data;
  auto guest_client = drive(guest.client());
  EXPECT_EQ(guest_client->id().size(), 32u);
  drive(guest_client->deliver_retirement(host_->id(), bindings::retirement_statement(guest_group)));
  EXPECT_TRUE(drive(invites.people(address_)).guests.empty());
  const int retired = drive(streams.open(address_, 22));
  ::send(retired, "x", 1, MSG_NOSIGNAL);
  EXPECT_TRUE(ends(retired));
  ::close(retired);

  // Leaving, the host reads as offline.
  drive(host_->announce_leaving());
  EXPECT_FALSE(drive(presence.isOnline(address_)));
  // A host nobody serves is out of reach: the owner's requests and the guest's streams fail as
  // unreachable.
  const auto nowhere = *AmbrelAddress::fromHostKey(bindings::public_key(random_bytes(32)));
  EXPECT_EQ(failure_of<AmbrelInviteError>(invites.people(nowhere)), AmbrelInviteError(I::Unreachable));
  EXPECT_EQ(failure_of<AmbrelStreamError>(streams.open(nowhere, 22))->kind(), AmbrelStreamError::Case::Unreachable);
}

// The quit path's bound holds with the real engine: a discovery relay that takes the leaving
// announcement's record and never answers holds it up, and once the bound has passed on the clock
// the wait ends on this thread alone, without the engine's answer (which its own, longer bound on
// its own clock would bring only later). Then the engine lets the request go.
TEST_F(EngineRoundTripTest, ALeavingAnnouncementThatTheDiscoveryRelayHoldsUpEndsAtTheBound) {
  Serving serving;
  serving.set(host_);
  deployed_->discovery().command("hang on");
  const auto before = puts();
  {
    // Never destroyed: timers the engine's tasks start on it meanwhile stay valid.
    static auto* const clock = new runtime::ManualClock();
    const runtime::ScopedClock scoped(*clock);
    auto leaving = coroutine_harness::start(io_, announce_leaving(serving));
    // The relay has the record and holds its answer.
    for (int i = 0; i < 600 && puts() == before; ++i) coroutine_harness::drive_for(io_, 50ms);
    ASSERT_GT(puts(), before) << "the announcement never reached the relay";
    EXPECT_FALSE(leaving.done()) << "the relay answered nothing, yet the announcement ended";
    clock->advance(kLeavingBound);
    // Only what is ready on this thread runs: the engine's answer cannot be among it.
    for (int i = 0; i < 100 && !leaving.done(); ++i) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
    EXPECT_TRUE(leaving.done()) << "the wait outlived its bound, waiting for the engine";
    // Ends either way before the engine's objects go (the engine ends its request by itself).
    for (int i = 0; i < 600 && !leaving.done(); ++i) coroutine_harness::drive_for(io_, 50ms);
    ASSERT_TRUE(leaving.done());
    EXPECT_FALSE(leaving.failed());
  }
  deployed_->discovery().command("hang off");
  serving.clear();
}

}  // namespace
}  // namespace ambrel_hosting
