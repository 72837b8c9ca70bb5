// Networked engines through the C boundary: a host and clients, each with its
// own endpoint, in a network namespace the test makes (loopback, and a link
// with an address and the default route to a second, empty namespace, so
// that the engines have a direct address that leads nowhere outside). The relay and discovery relay
// fixtures run in the same namespace; the engines reach them through the
// deployment settings of the environment. Skipped where namespaces cannot be
// made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "admission.hpp"
#include "ambrel_core/ffi.h"
#include "buffers.hpp"
#include "crypto/crypto.hpp"
#include "deployment/deployment.hpp"
#include "encoding/text.hpp"
#include "endpoint.hpp"
#include "engine_calls.hpp"
#include "fixture_process/fixture_process.hpp"
#include "labels.hpp"
#include "loopback_port/loopback_port.hpp"
#include "netns_lab/netns_lab.hpp"
#include "pellok_dns/beacon.hpp"
#include "pellok_dns/endpoint_info.hpp"
#include "presence.hpp"
#include "quic_link.hpp"
#include "relay_server_process/relay_server_process.hpp"
#include "runtime.hpp"
#include "session_request.hpp"
#include "tcp_echo/tcp_echo.hpp"
#include "test_ca/test_ca.hpp"

namespace ambrel_core {
namespace {

using namespace std::chrono_literals;
using test::await_buffer;
using test::await_i32;
using test::await_i8;
using test::await_u64;
using test::await_void;
using test::buffer_of;
using test::counted;
using test::error_text;
using test::text_buffer;
using tcp_echo::EchoService;

// --- encodings of arguments and results ---

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_i32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
Bytes ports_arg(const std::vector<std::uint16_t>& ports) {
  Bytes out;
  put_i32(out, static_cast<std::uint32_t>(ports.size()));
  for (auto p : ports) put_u16(out, p);
  return out;
}
Bytes optional_u16_arg(std::optional<std::uint16_t> v) {
  Bytes out{static_cast<std::uint8_t>(v ? 1 : 0)};
  if (v) put_u16(out, *v);
  return out;
}
Bytes groups_arg(const std::vector<Key>& groups) {
  Bytes out;
  put_i32(out, static_cast<std::uint32_t>(groups.size()));
  for (const auto& g : groups) {
    put_i32(out, 32);
    out.insert(out.end(), g.begin(), g.end());
  }
  return out;
}
Bytes bytes_of(const Key& k) {
  return Bytes(k.begin(), k.end());
}
// A declared error's case number (the first four bytes of its buffer).
int error_case(const Bytes& error) {
  if (error.size() < 4) return -1;
  return (error[0] << 24) | (error[1] << 16) | (error[2] << 8) | error[3];
}
Key random_key() {
  Key k{};
  crypto::random_fill(k);
  return k;
}

// Writes `bytes` to `fd` and reads back as many, leaving the socket open.
Bytes echo_through_open(int fd, const Bytes& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return {};
  Bytes back(bytes.size());
  std::size_t got = 0;
  while (got < back.size()) {
    const auto n = ::recv(fd, back.data() + got, back.size() - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return back;
}

// Sends `datagram` on `fd` until the same bytes come back (a bounded number of
// tries: datagrams may be lost on the way); false when they never do.
bool datagram_round_trip(int fd, const Bytes& datagram) {
  Bytes back(datagram.size() + 64);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(datagram.size())) {
      return false;
    }
    // Echoes of earlier tries may come first; each read waits at most the socket's limit.
    for (int read = 0; read <= attempt; ++read) {
      const auto n = ::recv(fd, back.data(), back.size(), 0);
      if (n < 0) break;
      if (static_cast<std::size_t>(n) == datagram.size() && std::equal(datagram.begin(), datagram.end(), back.begin())) {
        return true;
      }
    }
  }
  return false;
}

// Bounds every read on `fd`.
bool limit_reads(int fd, int seconds) {
  const timeval limit{seconds, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// A media session as the engine hands it over: its stream and its flows.
struct MediaFds {
  int stream = -1;
  std::vector<int> flows;
};
std::optional<MediaFds> media_fds(const Bytes& b) {
  auto i32_at = [&](std::size_t at) {
    return static_cast<std::int32_t>((std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                                     (std::uint32_t{b[at + 2]} << 8) | b[at + 3]);
  };
  if (b.size() < 8) return std::nullopt;
  MediaFds out;
  out.stream = i32_at(0);
  const auto count = i32_at(4);
  if (count < 0 || b.size() != 8 + 4 * static_cast<std::size_t>(count)) return std::nullopt;
  for (std::int32_t i = 0; i < count; ++i) out.flows.push_back(i32_at(8 + 4 * static_cast<std::size_t>(i)));
  return out;
}

// Dials `host` as a raw peer with an endpoint of the engine's own (on the
// engine runtime) and sends two media requests for `port` on one session
// connection; the answer bytes (or -1 where none came).
boost::asio::awaitable<std::vector<int>> two_media_requests(Key host, Key group_secret, std::uint16_t port) {
  std::vector<int> answers;
  const Key own_secret = random_key();
  auto made = co_await endpoint::create_endpoint(Bytes(own_secret.begin(), own_secret.end()), endpoint::Role::Client);
  if (!made) co_return answers;
  auto core = *made;
  auto connecting = core->network->endpoint.connect(endpoint::dial_addr(host), std::string(endpoint::kSessionAlpn));
  auto connected = co_await std::move(connecting);
  if (connected) {
    for (int i = 0; i < 2; ++i) {
      auto link = quic_link::peer_connection(connected->inner());
      auto proof = admission::prove(*link, labels::kSessionProof, group_secret, core->public_key, {});
      if (!proof) break;
      session::SessionRequest r;
      std::copy(proof->begin() + 64, proof->end(), r.group_key.begin());
      std::copy(proof->begin(), proof->begin() + 64, r.signature.begin());
      r.port = port;
      r.flows = 1;
      const auto request = r.encode();
      auto opened = co_await connected->inner().open_bi();
      if (!opened) break;
      auto written = co_await opened->send.write_all(request);
      if (!written) break;
      std::array<std::uint8_t, 1> answer{};
      auto read = co_await opened->recv.read_exact(answer);
      answers.push_back(read ? answer[0] : -1);
    }
  }
  co_await endpoint::close_endpoint(core);
  co_return answers;
}

// Hosts in processes of their own, so that one can end as the application
// ends on SIGTERM: it announces its leaving and exits, closing nothing, and
// its peers hear no more from it. A forked copy of a process whose engine
// runs has no engine thread, so the hosts are forked by a starter process
// that is forked before this process makes its first engine call.
class HostProcesses {
 public:
  struct Order {
    Key secret;
    Key owner_group;
    std::uint16_t port;
  };

  // Forks the starter; before any engine call of this process.
  bool start() {
    int orders[2];
    int reports[2];
    if (::pipe2(orders, O_CLOEXEC) != 0) return false;
    if (::pipe2(reports, O_CLOEXEC) != 0) return false;
    starter_ = ::fork();
    if (starter_ < 0) return false;
    if (starter_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(orders[1]);
      ::close(reports[0]);
      ::signal(SIGCHLD, SIG_IGN);  // hosts are reaped as they end
      Order order{};
      while (::read(orders[0], &order, sizeof order) == static_cast<ssize_t>(sizeof order)) {
        if (::fork() == 0) {
          ::close(orders[0]);
          host(order, reports[1]);
        }
      }
      ::_exit(0);
    }
    ::close(orders[0]);
    ::close(reports[1]);
    orders_ = orders[1];
    reports_ = reports[0];
    return true;
  }

  ~HostProcesses() {
    for (const pid_t pid : running_) ::kill(pid, SIGKILL);
    if (orders_ >= 0) ::close(orders_);
    if (reports_ >= 0) ::close(reports_);
    if (starter_ > 0) ::waitpid(starter_, nullptr, 0);
  }

  // A host with `order`'s key, serving its port to its owner group; its
  // process id once it is online, 0 when it could not start.
  pid_t launch(const Order& order) {
    if (::write(orders_, &order, sizeof order) != static_cast<ssize_t>(sizeof order)) return 0;
    Report report{};
    if (!next_report(report) || report.what != Report::Online) return 0;
    running_.push_back(report.pid);
    return report.pid;
  }

  // Ends host `pid` as SIGTERM ends the application; true once it has announced its leaving.
  bool terminate(pid_t pid) {
    std::erase(running_, pid);
    if (::kill(pid, SIGTERM) != 0) return false;
    Report report{};
    return next_report(report) && report.pid == pid && report.what == Report::Left;
  }

 private:
  struct Report {
    enum What : int { Failed, Online, Left };
    pid_t pid;
    What what;
  };

  bool next_report(Report& report) {
    pollfd p{reports_, POLLIN, 0};
    if (::poll(&p, 1, 90'000) != 1) return false;
    return ::read(reports_, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  }

  [[noreturn]] static void host(const Order& order, int reports) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGCHLD, SIG_DFL);
    // SIGTERM is read as an event, before the engine's thread exists (as the application does).
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    auto say = [&](Report::What what) {
      const Report report{::getpid(), what};
      (void)!::write(reports, &report, sizeof report);
    };
    auto bound = await_u64(ambrel_core_host_bind(buffer_of(counted(bytes_of(order.secret)))), 60s);
    if (!bound.ok()) {
      say(Report::Failed);
      ::_exit(1);
    }
    EngineCallStatus st{};
    ambrel_core_host_set_owner_groups(clone_host(bound.value), buffer_of(groups_arg({order.owner_group})), &st);
    const auto serving = ambrel_core_host_serve(clone_host(bound.value), buffer_of(ports_arg({order.port})),
                                                buffer_of(optional_u16_arg(std::nullopt)), text_buffer("Test Host"));
    test::FutureWait served;
    ambrel_core_future_poll_void(serving, test::on_future_poll, reinterpret_cast<uint64_t>(&served));
    if (st.code != 0 || !await_void(ambrel_core_host_online(clone_host(bound.value)), 60s).ok()) {
      say(Report::Failed);
      ::_exit(1);
    }
    say(Report::Online);
    int signal = 0;
    ::sigwait(&term, &signal);
    const bool left = await_void(ambrel_core_host_announce_leaving(clone_host(bound.value)), 10s).ok();
    say(left ? Report::Left : Report::Failed);
    ::_exit(0);
  }

  static std::uint64_t clone_host(std::uint64_t h) {
    EngineCallStatus st{};
    return ambrel_core_host_clone(h, &st);
  }

  pid_t starter_ = -1;
  int orders_ = -1;
  int reports_ = -1;
  std::vector<pid_t> running_;
};

class EngineNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine's runtime thread and its discovery relay client are made once per process, in
    // the namespace and with the settings of the first test that uses them: every test here
    // needs a process of its own (as ctest runs them).
    static bool used = false;
    if (std::exchange(used, true)) GTEST_SKIP() << "needs a process of its own (run each test apart, as ctest does)";
    // The engines' namespace has one address besides loopback and its default route, on a link
    // to an empty namespace. The whole process moves into it before the engine's runtime thread
    // exists, so that its thread and the fixtures start there too.
    if (const auto failed = lab.enter_routed("e", "10.77.0.1", "x", "10.77.0.2")) {
      if (failed->unavailable) GTEST_SKIP() << failed->why;
      FAIL() << failed->why;
    }

    deployed.emplace(dir);
  }

  void TearDown() override {
    for (auto c : clients) EXPECT_TRUE(await_void(ambrel_core_client_close(clone_client(c)), 90s).ok());
    for (auto h : hosts) EXPECT_TRUE(await_void(ambrel_core_host_close(clone_host(h)), 90s).ok());
    // Serve calls end with the close.
    for (auto f : serving) EXPECT_TRUE(await_void(f, 90s).ok());
    EngineCallStatus st{};
    for (auto c : clients) ambrel_core_client_free(c, &st);
    for (auto h : hosts) ambrel_core_host_free(h, &st);
  }

  static std::uint64_t clone_host(std::uint64_t h) {
    EngineCallStatus st{};
    return ambrel_core_host_clone(h, &st);
  }
  static std::uint64_t clone_client(std::uint64_t c) {
    EngineCallStatus st{};
    return ambrel_core_client_clone(c, &st);
  }

  std::uint64_t bind_host(const Key& secret) {
    auto bound = await_u64(ambrel_core_host_bind(buffer_of(counted(bytes_of(secret)))));
    EXPECT_TRUE(bound.ok()) << bound.code << " " << error_text(bound);
    if (bound.ok()) hosts.push_back(bound.value);
    return bound.value;
  }
  std::uint64_t bind_client(const Key& secret) {
    auto bound = await_u64(ambrel_core_client_bind(buffer_of(counted(bytes_of(secret)))));
    EXPECT_TRUE(bound.ok()) << bound.code << " " << error_text(bound);
    if (bound.ok()) clients.push_back(bound.value);
    return bound.value;
  }

  // Starts serving `ports` (serve runs until the host closes).
  void serve(std::uint64_t host, const std::vector<std::uint16_t>& ports,
             std::optional<std::uint16_t> media_port = std::nullopt) {
    serving.push_back(ambrel_core_host_serve(clone_host(host), buffer_of(ports_arg(ports)),
                                             buffer_of(optional_u16_arg(media_port)), text_buffer("Test Host")));
    auto* w = &serving_waits.emplace_back();
    ambrel_core_future_poll_void(serving.back(), test::on_future_poll, reinterpret_cast<uint64_t>(w));
  }

  void set_owner_groups(std::uint64_t host, const std::vector<Key>& groups) {
    EngineCallStatus st{};
    ambrel_core_host_set_owner_groups(clone_host(host), buffer_of(groups_arg(groups)), &st);
    ASSERT_EQ(st.code, 0);
  }

  static Key host_id(std::uint64_t host) {
    EngineCallStatus st{};
    const auto id = test::take(ambrel_core_host_id(clone_host(host), &st));
    Key k{};
    std::copy(id.end() - 32, id.end(), k.begin());
    return k;
  }

  // Waits until the host is online (it has its home relay) and its addresses
  // are on the discovery relay, where clients look them up.
  void until_discoverable(std::uint64_t host) {
    ASSERT_TRUE(await_void(ambrel_core_host_online(clone_host(host)), 90s).ok());
    until_published(0);
  }

  // Waits until more records than `before` were put on the discovery relay.
  void until_published(std::size_t before) {
    for (int i = 0; i < 600 && puts() <= before; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(puts(), before);
  }
  std::size_t puts() { return deployed->puts(); }

  // The path of the client's sessions to `host`: 0 none, 1 direct, 2 relayed.
  static int path(std::uint64_t client, const Key& host) {
    EngineCallStatus st{};
    const auto p = test::take(ambrel_core_client_path(clone_client(client), buffer_of(counted(bytes_of(host))), &st));
    if (st.code != 0 || p.empty() || p[0] == 0) return 0;
    return p.size() >= 5 ? p[4] : -1;
  }

  // Waits (a bounded while) until `path` of the client's sessions to `host` is `want`.
  static bool until_path(std::uint64_t client, const Key& host, int want) {
    for (int i = 0; i < 400; ++i) {
      if (path(client, host) == want) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  netns_lab::Lab lab{"kre"};
  test_ca::TempDir dir;
  std::optional<deployment::Deployment> deployed;
  std::vector<std::uint64_t> hosts;
  std::vector<std::uint64_t> clients;
  std::vector<std::uint64_t> serving;
  std::deque<test::FutureWait> serving_waits;
};

TEST_F(EngineNetworkTest, AnOwnerAndAGuestReachAServedPortDirectly) {
  EchoService echo;
  const Key host_secret = random_key();
  const Key owner_group_secret = random_key();
  const Key guest_group_secret = random_key();
  const auto host = bind_host(host_secret);
  ASSERT_NE(host, 0u);
  set_owner_groups(host, {admission::public_key(owner_group_secret)});
  serve(host, {echo.port()});
  const Key host_key = host_id(host);
  ASSERT_EQ(host_key, admission::public_key(host_secret));
  until_discoverable(host);

  const auto owner = bind_client(random_key());
  const auto guest = bind_client(random_key());
  ASSERT_NE(owner, 0u);
  ASSERT_NE(guest, 0u);

  // The owner makes an invite; the host publishes its note.
  const std::string code = "ybnd-rfg8-ejkm-cpqx";
  auto created = await_void(ambrel_core_client_create_invite(
      clone_client(owner), buffer_of(counted(bytes_of(host_key))), buffer_of(counted(bytes_of(owner_group_secret))),
      text_buffer(code), buffer_of(ports_arg({echo.port()})), buffer_of({0})));
  ASSERT_TRUE(created.ok()) << error_text(created);

  // The guest finds the host from the code, looks at the invite and redeems it.
  auto found = await_buffer(ambrel_core_func_invite_host(text_buffer(code)));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value, counted(bytes_of(host_key)));
  auto details = await_buffer(
      ambrel_core_client_inspect_invite(clone_client(guest), buffer_of(counted(bytes_of(host_key))), text_buffer(code)));
  ASSERT_TRUE(details.ok()) << error_text(details);
  auto redeemed = await_buffer(ambrel_core_client_redeem_invite(
      clone_client(guest), buffer_of(counted(bytes_of(host_key))), text_buffer(code),
      buffer_of(counted(bytes_of(guest_group_secret))), text_buffer("Ana")));
  ASSERT_TRUE(redeemed.ok()) << error_text(redeemed);

  // Both open a session to the echo service: bytes go through intact and end
  // with the end of input both ways.
  Bytes payload(4 << 20);
  crypto::random_fill(payload);
  for (const auto& [client, group] : {std::pair{owner, owner_group_secret}, std::pair{guest, guest_group_secret}}) {
    auto opened = await_i32(ambrel_core_client_open_stream(clone_client(client), buffer_of(counted(bytes_of(host_key))),
                                                           echo.port(), buffer_of(counted(bytes_of(group)))));
    ASSERT_TRUE(opened.ok()) << error_text(opened);
    // No read waits for ever.
    const timeval limit{60, 0};
    ASSERT_EQ(::setsockopt(opened.value, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    // While the session is open its connection is listed and its path is
    // (or soon becomes) direct; the end of input both ways ends the session.
    EXPECT_EQ(echo_through_open(opened.value, Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
    EXPECT_TRUE(until_path(client, host_key, 1)) << (client == owner ? "owner" : "guest");
    EXPECT_TRUE(tcp_echo::echo_through(opened.value, payload, 60s) == payload);
    ::close(opened.value);
  }
}

// Anyone who knows a host's key can read its record on the discovery relay: it names the host's
// relays and none of its own addresses (the host has two here, 10.77.0.1 and 127.0.0.1).
TEST_F(EngineNetworkTest, AHostsDiscoveryRecordNamesItsRelaysAndNoneOfItsOwnAddresses) {
  const auto host = bind_host(random_key());
  ASSERT_NE(host, 0u);
  until_discoverable(host);
  const Key host_key = host_id(host);
  const std::string name = encoding::zbase32_encode(host_key);
  std::optional<pellok_dns::EndpointInfo> info;
  for (int i = 0; i < 600 && !info; ++i) {
    const auto hex = fixture_process::FixtureProcess::field(deployed->discovery().command("stored " + name), "hex");
    if (auto payload = encoding::hex_decode(hex)) {
      auto packet = pellok_dns::SignedPacket::from_relay_payload(std::span<const std::uint8_t, 32>(host_key), *payload);
      ASSERT_TRUE(packet.has_value()) << packet.error().to_string();
      auto parsed = pellok_dns::EndpointInfo::from_signed_packet(*packet);
      if (parsed && !parsed->data.addrs.empty()) info = std::move(*parsed);
    }
    if (!info) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(info.has_value()) << "no record with addresses";
  for (const auto& addr : info->data.addrs) EXPECT_NE(addr.relay(), nullptr) << info->data.debug();
}

// Whether the TCP connection of this process from 127.0.0.1:`local_port` to 127.0.0.1:`peer_port`
// holds back small writes while earlier ones are unacknowledged; none when no such socket is open.
std::optional<bool> coalesces_small_writes(std::uint16_t local_port, std::uint16_t peer_port) {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/self/fd", ec);
  for (int seen = 0; !ec && fds != std::filesystem::directory_iterator() && seen < 100'000; fds.increment(ec), ++seen) {
    const std::string name = fds->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int fd = std::stoi(name);
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != local_port)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || ntohs(peer.sin_port) != peer_port)
      continue;
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size) != 0) return std::nullopt;
    return no_delay == 0;
  }
  return std::nullopt;
}

// A message that reaches the host in two packets goes on to the local service as it arrives:
// its second part does not wait until the service has acknowledged the first, which a service
// that answers only whole messages delays by its delayed-acknowledgement time (40 ms or more).
// That wait is the system's coalescing of small writes on the host's connection to the service,
// so the test reads the connection's setting rather than timing the answers (bench_session
// measures the wait itself).
TEST_F(EngineNetworkTest, TheSecondPartOfAMessageDoesNotWaitForTheServiceToAcknowledgeTheFirst) {
  constexpr std::size_t kMessage = 64;
  EchoService service(0, kMessage);
  const Key owner_group_secret = random_key();
  const auto host = bind_host(random_key());
  ASSERT_NE(host, 0u);
  set_owner_groups(host, {admission::public_key(owner_group_secret)});
  serve(host, {service.port()});
  const Key host_key = host_id(host);
  until_discoverable(host);
  const auto owner = bind_client(random_key());
  ASSERT_NE(owner, 0u);
  auto opened = await_i32(ambrel_core_client_open_stream(clone_client(owner), buffer_of(counted(bytes_of(host_key))),
                                                         service.port(),
                                                         buffer_of(counted(bytes_of(owner_group_secret)))));
  ASSERT_TRUE(opened.ok()) << error_text(opened);
  const int fd = opened.value;
  const timeval limit{10, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  Bytes message(kMessage);
  crypto::random_fill(message);
  ASSERT_EQ(echo_through_open(fd, message), message);
  // A message in two parts, the second sent once the first went out, is answered whole.
  ASSERT_EQ(::send(fd, message.data(), kMessage / 2, MSG_NOSIGNAL), static_cast<ssize_t>(kMessage / 2));
  ASSERT_EQ(::send(fd, message.data() + kMessage / 2, kMessage / 2, MSG_NOSIGNAL), static_cast<ssize_t>(kMessage / 2));
  Bytes back(kMessage);
  std::size_t got = 0;
  while (got < back.size()) {
    const auto n = ::recv(fd, back.data() + got, back.size() - got, 0);
    ASSERT_GT(n, 0) << "no answer to the message in two parts";
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(back, message);
  // The host's end of the one connection the service accepted sends each write at once.
  const auto accepted = service.client_ports();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(coalesces_small_writes(accepted.front(), service.port()), std::optional<bool>(false));
  ::close(fd);
}

// Stops every UDP datagram in this namespace (the relay's connections are TCP and go on).
class UdpCut {
 public:
  static bool available() { return std::system("command -v nft >/dev/null 2>&1") == 0; }
  bool cut() {
    cut_ = std::system("nft add table inet kr_cut && "
                       "nft 'add chain inet kr_cut out { type filter hook output priority 0; }' && "
                       "nft add rule inet kr_cut out meta l4proto udp drop") == 0;
    return cut_;
  }
  ~UdpCut() {
    if (cut_) (void)std::system("nft delete table inet kr_cut");
  }

 private:
  bool cut_ = false;
};

// A session's connection has its direct path and, kept for fail-over, a path through the relay.
// When the direct path dies in the middle of a transfer (every UDP datagram is dropped, the
// relay's connection is TCP), the session goes on through the relay and nothing is lost.
TEST_F(EngineNetworkTest, ASessionWhoseDirectPathDiesMidTransferGoesOnThroughTheRelay) {
  if (!UdpCut::available()) GTEST_SKIP() << "needs nft";
  EchoService echo;
  const Key host_secret = random_key();
  const Key owner_group_secret = random_key();
  const auto host = bind_host(host_secret);
  ASSERT_NE(host, 0u);
  set_owner_groups(host, {admission::public_key(owner_group_secret)});
  serve(host, {echo.port()});
  const Key host_key = host_id(host);
  until_discoverable(host);
  // The dial knows the host's relay: the record it reads names it. (A relay the dial did not know
  // is looked up once the direct path dies; the remote-state actor's tests show that.)
  bool online = false;
  for (int i = 0; i < 100 && !online; ++i) {
    const auto read = await_i8(ambrel_core_func_host_is_online(buffer_of(counted(bytes_of(host_key)))));
    online = read.ok() && read.value == 1;
    if (!online) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(online);
  const auto owner = bind_client(random_key());
  ASSERT_NE(owner, 0u);

  auto opened = await_i32(ambrel_core_client_open_stream(clone_client(owner), buffer_of(counted(bytes_of(host_key))),
                                                         echo.port(), buffer_of(counted(bytes_of(owner_group_secret)))));
  ASSERT_TRUE(opened.ok()) << error_text(opened);
  const int fd = opened.value;
  ASSERT_TRUE(limit_reads(fd, 60));
  EXPECT_EQ(echo_through_open(fd, Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  ASSERT_TRUE(until_path(owner, host_key, 1));

  // The transfer runs on its own thread; the cut comes once a quarter of it came back.
  Bytes payload(32 << 20);
  crypto::random_fill(payload);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < payload.size()) {
      const auto n = ::send(fd, payload.data() + off, std::min<std::size_t>(64 << 10, payload.size() - off), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  UdpCut udp;
  Bytes back;
  back.reserve(payload.size());
  std::array<std::uint8_t, 65536> buf{};
  // The session's path once three quarters came back (after the stream ends the session may go).
  // A query the engine cannot answer at that moment (0: no answer, as on a busy machine) is asked
  // again at the next read, while the transfer still runs; a direct path (1) is kept as the answer.
  int path_after_cut = -1;
  auto crossed = [&](std::size_t n, std::size_t mark) { return back.size() >= mark && back.size() - n < mark; };
  for (int reads = 0; reads < 200'000; ++reads) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + n);
    if (crossed(static_cast<std::size_t>(n), payload.size() / 4)) {
      EXPECT_TRUE(udp.cut());
    }
    if (back.size() >= payload.size() / 4 * 3 && path_after_cut <= 0) path_after_cut = path(owner, host_key);
  }
  writer.join();
  ::close(fd);
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);
  EXPECT_EQ(path_after_cut, 2);
}

// A host that ends as the application ends on SIGTERM (it announces its
// leaving and exits, closing nothing) and starts again with the same key,
// so the same node address on new ports, is reached again by a client that
// stayed up with a session to it open: the client's next sessions find the
// new addresses within the dial limit instead of dialling the old ones.
TEST_F(EngineNetworkTest, AClientReachesAHostThatRestartedWithTheSameKey) {
  HostProcesses processes;
  ASSERT_TRUE(processes.start());
  EchoService echo;
  const Key owner_group_secret = random_key();
  const HostProcesses::Order order{random_key(), admission::public_key(owner_group_secret), echo.port()};
  const Key host_key = admission::public_key(order.secret);
  const pid_t first = processes.launch(order);
  ASSERT_NE(first, 0);
  until_published(0);
  const auto owner = bind_client(random_key());
  ASSERT_NE(owner, 0u);

  // A session, read within a bounded while; its descriptor, or -1.
  auto open_session = [&](const char* which, std::chrono::milliseconds limit) {
    SCOPED_TRACE(which);
    const auto start = std::chrono::steady_clock::now();
    auto opened = await_i32(ambrel_core_client_open_stream(clone_client(owner), buffer_of(counted(bytes_of(host_key))),
                                                           echo.port(), buffer_of(counted(bytes_of(owner_group_secret)))),
                            limit);
    EXPECT_TRUE(opened.ok()) << error_text(opened);
    if (!opened.ok()) return -1;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const bool echoed = limit_reads(opened.value, 30) && echo_through_open(opened.value, Bytes{4, 5, 6}) == Bytes{4, 5, 6};
    EXPECT_TRUE(echoed) << "opened in " << took.count() << " ms, path " << path(owner, host_key);
    return opened.value;
  };
  const int before = open_session("before the restart", 60s);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(until_path(owner, host_key, 1));

  ASSERT_TRUE(processes.terminate(first));
  const auto published = puts();
  ASSERT_NE(processes.launch(order), 0);
  until_published(published);

  // A client that dials only what it knew of the first run fails these at
  // the engine's dial limit (30 s); the wait gives up only after that limit,
  // so the engine's answer, not this machine's speed, decides. The second is
  // dialled while the client's traffic may still be moving between the host's
  // new addresses (10.77.0.1 and 127.0.0.1): its handshake must stay where it
  // began.
  const int after = open_session("first after the restart", 90s);
  if (after >= 0) ::close(after);
  const int second = open_session("second after the restart", 90s);
  if (second >= 0) ::close(second);
  ::close(before);
}

// A media session of two flows against a media service on the namespace's own
// address: its stream and every flow carry bytes there and back; a datagram
// of 1 byte and one of 1,100 travel whole, one of 2,000 (more than any
// connection datagram holds) in two halves.
TEST_F(EngineNetworkTest, AMediaSessionCarriesItsStreamAndEachFlowBothWays) {
  constexpr std::uint16_t kMediaPort = 5900;
  fixture_process::FixtureProcess service(fixture_process::fixture_program("media_echo"),
                                          {"--address", "10.77.0.1", "--port", std::to_string(kMediaPort)});
  const Key owner_group_secret = random_key();
  const auto host = bind_host(random_key());
  ASSERT_NE(host, 0u);
  set_owner_groups(host, {admission::public_key(owner_group_secret)});
  serve(host, {kMediaPort}, kMediaPort);
  const Key host_key = host_id(host);
  until_discoverable(host);
  const auto owner = bind_client(random_key());
  ASSERT_NE(owner, 0u);

  auto opened = await_buffer(ambrel_core_client_open_media_session(
      clone_client(owner), buffer_of(counted(bytes_of(host_key))), kMediaPort,
      buffer_of(counted(bytes_of(owner_group_secret))), 2));
  ASSERT_TRUE(opened.ok()) << error_text(opened);
  const auto fds = media_fds(opened.value);
  ASSERT_TRUE(fds);
  ASSERT_EQ(fds->flows.size(), 2u);
  ASSERT_TRUE(limit_reads(fds->stream, 60));
  for (const int f : fds->flows) ASSERT_TRUE(limit_reads(f, 2));

  EXPECT_EQ(echo_through_open(fds->stream, Bytes{7, 8, 9}), (Bytes{7, 8, 9}));
  for (std::size_t flow = 0; flow < fds->flows.size(); ++flow) {
    for (const std::size_t size : {1, 1100, 2000}) {
      SCOPED_TRACE(testing::Message() << "flow " << flow << ", " << size << " bytes");
      Bytes datagram(size);
      for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<std::uint8_t>(i * 7 + flow * 31 + size);
      EXPECT_TRUE(datagram_round_trip(fds->flows[flow], datagram));
    }
  }
  EXPECT_EQ(fixture_process::FixtureProcess::field(service.command("counts"), "streams"), "1");
  ::close(fds->stream);
  for (const int f : fds->flows) ::close(f);

  // One media session per connection: a second request on the same
  // connection is answered "unavailable".
  auto requests = boost::asio::co_spawn(engine_runtime::executor(),
                                        two_media_requests(host_key, owner_group_secret, kMediaPort),
                                        boost::asio::use_future);
  ASSERT_EQ(requests.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(requests.get(), (std::vector<int>{0x00, 0x01}));
}

// A host that serves is online without announcing itself: its endpoint's own
// record names its home relay. Leaving reads as offline and drops the relay
// hint at once; announcing itself here brings both back.
TEST_F(EngineNetworkTest, AServingHostIsOnlineFromItsOwnRecordAndAnnouncementsSwitchIt) {
  const auto host = bind_host(random_key());
  ASSERT_NE(host, 0u);
  serve(host, {22});
  const Key host_key = host_id(host);
  until_discoverable(host);
  auto online = [&] {
    auto read = await_i8(ambrel_core_func_host_is_online(buffer_of(counted(bytes_of(host_key)))));
    EXPECT_TRUE(read.ok()) << error_text(read);
    return read.ok() && read.value == 1;
  };
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = online();
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(presence::relay_hint(host_key), deployed->relay().https_url());

  auto leaving = await_void(ambrel_core_host_announce_leaving(clone_host(host)));
  ASSERT_TRUE(leaving.ok()) << error_text(leaving);
  EXPECT_FALSE(online());
  EXPECT_EQ(presence::relay_hint(host_key), std::nullopt);

  auto here = await_void(ambrel_core_host_announce_here(clone_host(host)));
  ASSERT_TRUE(here.ok()) << error_text(here);
  EXPECT_TRUE(online());
  EXPECT_EQ(presence::relay_hint(host_key), deployed->relay().https_url());
}

// What keeps others from reaching a host, as the host reports it: (relay, discovery relay).
std::pair<std::optional<std::string>, std::optional<std::string>> reach_of(std::uint64_t future) {
  auto read = await_buffer(future);
  EXPECT_TRUE(read.ok()) << error_text(read);
  if (!read.ok()) return {};
  const Bytes& b = read.value;
  std::size_t at = 0;
  auto text = [&]() -> std::optional<std::string> {
    if (at >= b.size() || b[at++] == 0) return std::nullopt;
    if (at + 4 > b.size()) return std::nullopt;
    const std::size_t n = (std::size_t{b[at]} << 24) | (std::size_t{b[at + 1]} << 16) | (std::size_t{b[at + 2]} << 8) | b[at + 3];
    at += 4;
    if (at + n > b.size()) return std::nullopt;
    std::string out(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return out;
  };
  auto relay = text();
  auto discovery = text();
  EXPECT_EQ(at, b.size());
  return {relay, discovery};
}

// A relay chosen as home is not yet a way in: online waits for it to accept a relay connection,
// and until then the host reports why not, with the relay's URL; as it reports a discovery relay
// where nothing answers.
TEST_F(EngineNetworkTest, AHostIsOnlineOnlyOnceItsRelayAcceptsItAndSaysWhatKeepsOthersOut) {
  ASSERT_EQ(deployed->relay().command("refuse on").find("error"), std::string::npos);
  const std::uint16_t port = loopback_port::unanswered();
  ASSERT_NE(port, 0);
  const std::string silent = "https://127.0.0.1:" + std::to_string(port) + "/beacon";
  ::setenv("KR_DISCOVERY_RELAY", silent.c_str(), 1);

  const auto host = bind_host(random_key());
  ASSERT_NE(host, 0u);
  serve(host, {22});
  std::pair<std::optional<std::string>, std::optional<std::string>> known;
  const std::string refused =
      deployed->relay().https_url() + ": it refuses relay connections (it answered 503 Service Unavailable)";
  for (int i = 0; i < 600 && !(known.first && known.first->starts_with(refused) && known.second); ++i) {
    known = reach_of(ambrel_core_host_reach(clone_host(host)));
    if (!(known.first && known.first->starts_with(refused) && known.second)) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(known.first.has_value());
  EXPECT_EQ(*known.first, refused);
  ASSERT_TRUE(known.second.has_value());
  EXPECT_EQ(*known.second, silent + ": nothing accepts connections at 127.0.0.1:" + std::to_string(port));
  // Not online while refused.
  EXPECT_FALSE(await_void(ambrel_core_host_online(clone_host(host)), 2s).ok());

  ASSERT_EQ(deployed->relay().command("refuse off").find("error"), std::string::npos);
  ASSERT_TRUE(await_void(ambrel_core_host_online(clone_host(host)), 90s).ok());
  EXPECT_EQ(reach_of(ambrel_core_host_reach(clone_host(host))).first, std::nullopt);
}

// With no relay that answers, the host names each relay and why it does not: a name that exists
// nowhere, a port where nothing listens, a certificate from an authority it does not trust. So
// does it for a discovery relay whose certificate it does not trust.
TEST_F(EngineNetworkTest, WithNoRelayThatAnswersTheHostNamesEachRelayAndWhy) {
  // Apart from loopback, where the deployed relay answers address discovery on every relay's port.
  relay_server_process::RelayServerProcess untrusted({"--qad-port", "0"}, "10.77.0.1");
  const std::uint16_t port = loopback_port::unanswered();
  ASSERT_NE(port, 0);
  const std::string nowhere = "https://relay.nowhere.invalid/";
  const std::string closed = "https://10.77.0.1:" + std::to_string(port) + "/";
  const std::string relays = nowhere + " " + closed + " " + untrusted.https_url();
  ::setenv("KR_RELAYS", relays.c_str(), 1);
  const std::string beacon = untrusted.https_url() + "beacon";
  ::setenv("KR_DISCOVERY_RELAY", beacon.c_str(), 1);

  const auto host = bind_host(random_key());
  ASSERT_NE(host, 0u);
  serve(host, {22});
  const std::string untrusted_cause =
      "its certificate is issued by an authority this computer does not trust (add that authority's "
      "certificate to the file KR_EXTRA_ROOTS names)";
  // One clause per relay, in the relay map's order.
  const std::set<std::string> expected = {
      nowhere + ": its name relay.nowhere.invalid does not exist",
      closed + ": nothing accepts connections at 10.77.0.1:" + std::to_string(port),
      untrusted.https_url() + ": " + untrusted_cause};
  const auto clauses = [](const std::optional<std::string>& text) {
    std::set<std::string> out;
    for (std::size_t from = 0; text && from < text->size();) {
      const auto end = std::min(text->find("; ", from), text->size());
      out.insert(text->substr(from, end - from));
      from = end + 2;
    }
    return out;
  };
  std::pair<std::optional<std::string>, std::optional<std::string>> known;
  for (int i = 0; i < 120 && !(clauses(known.first) == expected && known.second); ++i) {
    known = reach_of(ambrel_core_host_reach(clone_host(host)));
    if (!(clauses(known.first) == expected && known.second)) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(clauses(known.first), expected) << known.first.value_or("(nothing)");
  EXPECT_EQ(known.second, beacon + ": " + untrusted_cause);
}

TEST_F(EngineNetworkTest, AClientRefusesEveryIncomingAttemptAndChecksArgumentsBeforeDialling) {
  const auto client = bind_client(random_key());
  ASSERT_NE(client, 0u);
  // Flow counts outside 1 to 3 fail before anything is dialled.
  for (std::uint8_t flows : {0, 4}) {
    auto media = await_buffer(ambrel_core_client_open_media_session(
        clone_client(client), buffer_of(counted(bytes_of(admission::public_key(random_key())))), 5900,
        buffer_of(counted(bytes_of(random_key()))), flows));
    EXPECT_EQ(media.code, 1);
    EXPECT_EQ(error_case(media.error), 8);
  }
  // A code that was never published names no host.
  auto found = await_buffer(ambrel_core_func_invite_host(text_buffer("ybnd-rfg8-ejkm-cpqy")));
  EXPECT_EQ(found.code, 1);
  EXPECT_EQ(error_case(found.error), 6);
}

}  // namespace
}  // namespace ambrel_core

