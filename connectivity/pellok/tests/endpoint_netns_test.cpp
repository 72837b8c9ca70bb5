// Endpoints on hosts of their own: network namespaces "a" and "b" joined through "m", which
// routes between them. Each endpoint's io_context runs on a thread that lives in its host's
// namespace, so everything it binds (also on a rebind after a network change) is made there,
// and it finds its addresses through the netlink monitor of that namespace. Time is the
// manual clock, which the test thread moves a millisecond at a time while it waits for
// something, so timers and the real traffic between the hosts go on together. Without the
// privileges to make namespaces the tests are skipped.
//
//   a (10.71.1.2) --- (10.71.1.1) m (10.71.2.1) --- b (10.71.2.2)

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "fakes.hpp"
#include "fixture_process/fixture_process.hpp"
#include "netns_lab/netns_lab.hpp"
#include "pellok/endpoint.hpp"
#include "runtime/time.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

const char* const kAlpn = "kestrune/test/0";

SecretKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return SecretKey::from_bytes(s);
}

SocketAddr sa(const std::string& text) {
  return *SocketAddr::parse(text);
}

SocketAddr remote_of(const quic::PathInfo& p) {
  return canonical(to_socket_addr(p.remote));
}

// The three namespaces, their links and routes. `forwarding` off: m forwards nothing between
// the hosts (what is addressed to m itself still arrives).
class HostsLab {
 public:
  explicit HostsLab(bool forwarding) : lab_("kre") {
    for (const char* n : {"a", "m", "b"}) {
      if (!lab_.add(n)) return;
    }
    ready_ = lab_.link("a", "a0", "10.71.1.2/24", "m", "ma", "10.71.1.1/24") &&
             lab_.link("b", "b0", "10.71.2.2/24", "m", "mb", "10.71.2.1/24") &&
             lab_.exec("a", "ip route add default via 10.71.1.1") &&
             lab_.exec("b", "ip route add default via 10.71.2.1") &&
             lab_.exec("m", "sysctl -q -w net.ipv4.ip_forward=1") &&
             // Deleting a host's first address keeps the one added beside it.
             lab_.exec("a", "sysctl -q -w net.ipv4.conf.all.promote_secondaries=1") &&
             lab_.exec("b", "sysctl -q -w net.ipv4.conf.all.promote_secondaries=1");
    if (ready_ && !forwarding) {
      ready_ = std::system("command -v nft >/dev/null 2>&1") == 0 &&
               lab_.exec("m", "nft add table ip lab") &&
               lab_.exec("m", "nft 'add chain ip lab between { type filter hook forward priority 0; policy drop; }'");
    }
  }

  bool ready() const { return ready_; }
  std::string why() const {
    return lab_.why_unavailable().empty() ? "cannot set up the namespaces' links, routes or rules"
                                          : lab_.why_unavailable();
  }
  netns_lab::Lab& lab() { return lab_; }

  // Gives `host` (interface `dev`) address `to` in place of `from` (both /24 in one subnet).
  bool replace_address(const std::string& host, const std::string& dev, const std::string& from,
                       const std::string& to, const std::string& gateway) {
    return lab_.exec(host, "ip addr add " + to + "/24 dev " + dev) &&
           lab_.exec(host, "ip addr del " + from + "/24 dev " + dev) &&
           lab_.exec(host, "ip route replace default via " + gateway);
  }

 private:
  netns_lab::Lab lab_;
  bool ready_ = false;
};

// An io_context run by a thread inside one namespace.
class HostThread {
 public:
  HostThread(const netns_lab::Lab& lab, const std::string& ns) : work_(io_.get_executor()) {
    thread_ = std::thread([this, &lab, ns] { lab.inside(ns, [this] { io_.run(); }); });
  }
  ~HostThread() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  runtime::Executor ex() { return io_.get_executor(); }

  // Runs `fn` on the thread and returns its result (waits at most 20 s of wall time).
  template <class F>
  auto on(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    boost::asio::post(io_, [done, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          done->set_value();
        } else {
          done->set_value(fn());
        }
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    if (result.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the host's thread did not answer");
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A coroutine started on a host's thread; done() and the outcome are read from the test thread.
template <class T>
struct Outcome {
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::optional<T> value;
  std::string failure;
};

template <class T>
std::shared_ptr<Outcome<T>> start_on(HostThread& host, runtime::Awaitable<T> op) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](std::shared_ptr<Outcome<T>> o, runtime::Awaitable<T> inner) -> runtime::Awaitable<void> {
    try {
      T v = co_await std::move(inner);
      std::lock_guard lock(o->mutex);
      o->value.emplace(std::move(v));
    } catch (const std::exception& e) {
      std::lock_guard lock(o->mutex);
      o->failure = e.what();
    }
    o->done = true;
  };
  host.on([&host, out, op = std::move(op), body]() mutable {
    runtime::spawn<void>(host.ex(), body(out, std::move(op))).detach();
  });
  return out;
}

// One endpoint, owned by its host's thread: everything here is touched there only.
struct Host {
  Host(netns_lab::Lab& lab, const std::string& ns, std::uint8_t seed) : thread(lab, ns), key(key_of(seed)) {}
  HostThread thread;
  SecretKey key;
  std::optional<Endpoint> endpoint;
  std::optional<EndpointConnection> connection;
  std::uint16_t port = 0;

  EndpointId id() const { return key.public_key(); }
};

class EndpointNetnsTest : public ::testing::Test {
 protected:
  EndpointNetnsTest() : scoped_(clock_) {}
  ~EndpointNetnsTest() override {
    // Endpoints close (and their connections go) on their own threads before those stop.
    for (Host* h : {a_.get(), b_.get()}) {
      if (!h) continue;
      try {
        auto closing = start_on(h->thread, close_of(h));
        wait_for([&] { return closing->done.load(); }, 5000);
        h->thread.on([h] {
          h->connection.reset();
          h->endpoint.reset();
        });
      } catch (const std::exception&) {
      }
      h->thread.stop();
    }
  }

  static runtime::Awaitable<bool> close_of(Host* h) {
    if (h->endpoint) {
      auto closing = h->endpoint->close();
      co_await std::move(closing);
    }
    co_return true;
  }

  // Moves the manual clock with the wall clock, in steps of about a millisecond, until `done`
  // holds or `limit_ms` have passed on it; whether it held. (Following the wall clock, a round
  // trip through a delaying forwarder measures what the forwarder adds, also when this thread
  // gets the processor late.)
  template <class Pred>
  bool wait_for(Pred done, int limit_ms) {
    const auto limit = std::chrono::milliseconds(limit_ms);
    std::chrono::steady_clock::duration moved{};
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < limit_ms && moved < limit; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
      const auto now = std::chrono::steady_clock::now();
      clock_.advance(now - last);
      moved += now - last;
      last = now;
    }
    return done();
  }

  template <class T>
  std::optional<T> finish(const std::shared_ptr<Outcome<T>>& out, int limit_ms = 30000) {
    EXPECT_TRUE(wait_for([&] { return out->done.load(); }, limit_ms)) << "did not end";
    std::lock_guard lock(out->mutex);
    EXPECT_EQ(out->failure, "");
    return out->value;
  }

  // Binds an endpoint on 0.0.0.0 of its host, advertising `configured` besides its interfaces.
  void bind(Host& h, std::set<SocketAddr> configured = {}) {
    SocketOptions o;
    o.executor = h.thread.ex();
    o.secret_key = std::make_shared<const SecretKey>(h.key);
    o.transports = {TransportEntry{true, IpConfig::v4(make_address("0.0.0.0").to_v4(), 0, 0, true, true)}};
    o.dns_resolver = pellok_dns::DnsResolver::with_resolver(std::make_shared<testing::StaticResolver>());
    o.clock = &clock_;
    o.configured_addrs = std::move(configured);
    o.quic_server = quic::ServerConfig{};
    o.quic_server->alpn_protocols = {kAlpn};
    auto body = [](Host* host, SocketOptions opts) -> runtime::Awaitable<std::string> {
      auto spawned = Socket::spawn(std::move(opts));
      auto handle = co_await std::move(spawned);
      if (!handle) co_return handle.error().report();
      host->port = handle->socket->transport().ip().v4[0]->local_addr().port();
      host->endpoint.emplace(std::move(*handle), EndpointHooksList{});
      co_return std::string();
    };
    auto bound = finish(start_on(h.thread, body(&h, std::move(o))));
    ASSERT_TRUE(bound);
    ASSERT_EQ(*bound, "");
  }

  // `from` dials `to` knowing its id and `addrs`; both keep their side of the connection.
  void connect(Host& from, Host& to, std::set<PublishedAddr> addrs) {
    auto accepting = [](Host* h) -> runtime::Awaitable<std::string> {
      auto next = h->endpoint->accept();
      auto in = co_await std::move(next);
      if (!in) co_return "the endpoint closed";
      auto accepting_one = in->accept();
      auto c = co_await std::move(accepting_one);
      if (!c) co_return c.error().report();
      h->connection.emplace(std::move(*c));
      co_return std::string();
    };
    auto dialling = [](Host* h, EndpointAddr remote) -> runtime::Awaitable<std::string> {
      auto connecting = h->endpoint->connect(std::move(remote), kAlpn);
      auto c = co_await std::move(connecting);
      if (!c) co_return c.error().report();
      h->connection.emplace(std::move(*c));
      co_return std::string();
    };
    auto accepted = start_on(to.thread, accepting(&to));
    auto dialled = finish(start_on(from.thread, dialling(&from, EndpointAddr{to.id(), std::move(addrs)})));
    ASSERT_EQ(dialled, std::optional<std::string>(""));
    ASSERT_EQ(finish(accepted), std::optional<std::string>(""));
  }

  // Whether `h`'s connection has a validated path to `remote` that something arrived on.
  bool carries_traffic_to(Host& h, const SocketAddr& remote) {
    return h.thread.on([&h, remote] {
      const auto& c = h.connection->inner();
      for (const auto& p : c.paths()) {
        if (!p.validated || remote_of(p) != remote) continue;
        const auto stats = c.path_stats(p.id);
        if (stats && stats->received_packets > 0) return true;
      }
      return false;
    });
  }

  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
  // The namespaces outlive the hosts' threads.
  std::optional<HostsLab> lab_;
  std::unique_ptr<Host> a_, b_;
};

// ---- connecting, and a transfer that outlives both hosts' address changes ----------------------

// The bytes of one direction of the transfer.
std::uint8_t pattern(std::size_t i, std::uint8_t direction) {
  return static_cast<std::uint8_t>((i * 131) ^ (i >> 13) ^ direction);
}

constexpr std::size_t kTransfer = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

// Writes kTransfer bytes, never more than `allowed` has let through so far.
runtime::Awaitable<bool> write_gated(quic::SendStream& send, std::uint8_t direction,
                                     std::shared_ptr<std::atomic<std::size_t>> allowed) {
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t off = 0; off < kTransfer; off += kChunk) {
    for (int i = 0; i < 600'000 && allowed->load() < off + kChunk; ++i) {
      auto pause = runtime::sleep(1ms);
      co_await std::move(pause);
    }
    if (allowed->load() < off + kChunk) co_return false;
    for (std::size_t k = 0; k < kChunk; ++k) chunk[k] = pattern(off + k, direction);
    auto writing = send.write_all(chunk);
    auto written = co_await std::move(writing);
    if (!written) co_return false;
  }
  co_return send.finish().has_value();
}

// Reads kTransfer bytes and checks every one; counts what arrived.
runtime::Awaitable<bool> read_checked(quic::RecvStream& recv, std::uint8_t direction,
                                      std::shared_ptr<std::atomic<std::size_t>> arrived) {
  std::vector<std::uint8_t> chunk(kChunk);
  bool intact = true;
  for (std::size_t off = 0; off < kTransfer; off += kChunk) {
    auto reading = recv.read_exact(chunk);
    auto read = co_await std::move(reading);
    if (!read) co_return false;
    for (std::size_t k = 0; k < kChunk; ++k) intact = intact && chunk[k] == pattern(off + k, direction);
    arrived->fetch_add(kChunk);
  }
  co_return intact;
}

struct Transfer {
  std::shared_ptr<std::atomic<std::size_t>> allowed = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> at_a = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> at_b = std::make_shared<std::atomic<std::size_t>>(0);
};

// The dialling side opens one stream; each side writes its direction and checks the other.
runtime::Awaitable<bool> dialling_side(Host* h, Transfer t) {
  auto opening = h->connection->inner().open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  auto stream = std::make_shared<quic::BiStream>(std::move(*opened));
  auto ex = co_await boost::asio::this_coro::executor;
  auto writer = runtime::spawn<bool>(ex, write_gated(stream->send, 1, t.allowed));
  auto reader = read_checked(stream->recv, 2, t.at_a);
  const bool read = co_await std::move(reader);
  auto joined = writer.join();
  const bool written = co_await std::move(joined);
  co_return read && written;
}

runtime::Awaitable<bool> accepting_side(Host* h, Transfer t) {
  auto accepting = h->connection->inner().accept_bi();
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return false;
  auto stream = std::make_shared<quic::BiStream>(std::move(*accepted));
  auto ex = co_await boost::asio::this_coro::executor;
  auto writer = runtime::spawn<bool>(ex, write_gated(stream->send, 2, t.allowed));
  auto reader = read_checked(stream->recv, 1, t.at_b);
  const bool read = co_await std::move(reader);
  auto joined = writer.join();
  const bool written = co_await std::move(joined);
  co_return read && written;
}

// Both hosts' addresses are replaced in turn while 64 MiB go each way. After the dialling
// host's move the accepting side follows its packets from the new address, also when it was
// left with no path (the dialling side closed its path 0, the one to its old address, and the
// path it probed from the new one failed its check under load); after the accepting host's
// move the dialling side's path to the old address goes quiet while its new path hears, and
// traffic moves to the new path.
TEST_F(EndpointNetnsTest, ATransferArrivesIntactWhileFirstTheDiallingThenTheAcceptingHostChangesAddress) {
  auto& lab = lab_.emplace(true);
  if (!lab.ready()) GTEST_SKIP() << "no namespace network: " << lab.why();
  a_ = std::make_unique<Host>(lab.lab(), "a", 1);
  b_ = std::make_unique<Host>(lab.lab(), "b", 2);
  bind(*a_);
  bind(*b_);
  const auto port_a = std::to_string(a_->port), port_b = std::to_string(b_->port);

  // Knowing only the other's id and direct address, each sees the other's id.
  connect(*a_, *b_, {sa("10.71.2.2:" + port_b)});
  EXPECT_EQ(a_->thread.on([&] { return a_->connection->remote_id(); }), b_->id());
  EXPECT_EQ(b_->thread.on([&] { return b_->connection->remote_id(); }), a_->id());

  Transfer t;
  t.allowed->store(16u << 20);
  auto at_a = start_on(a_->thread, dialling_side(a_.get(), t));
  auto at_b = start_on(b_->thread, accepting_side(b_.get(), t));
  ASSERT_TRUE(wait_for([&] { return t.at_a->load() >= (16u << 20) && t.at_b->load() >= (16u << 20); }, 120'000))
      << "the first quarter did not arrive";

  // The dialling host moves: the accepting side gets traffic from the new address.
  ASSERT_TRUE(lab.replace_address("a", "a0", "10.71.1.2", "10.71.1.3", "10.71.1.1"));
  EXPECT_TRUE(wait_for([&] { return carries_traffic_to(*b_, sa("10.71.1.3:" + port_a)); }, 20'000))
      << "no path from the dialling host's new address within 20 s";
  t.allowed->store(40u << 20);
  ASSERT_TRUE(wait_for([&] { return t.at_a->load() >= (40u << 20) && t.at_b->load() >= (40u << 20); }, 120'000))
      << "the transfer stalled after the dialling host moved";

  // The accepting host moves: the dialling side gets a path to its new address.
  ASSERT_TRUE(lab.replace_address("b", "b0", "10.71.2.2", "10.71.2.3", "10.71.2.1"));
  EXPECT_TRUE(wait_for([&] { return carries_traffic_to(*a_, sa("10.71.2.3:" + port_b)); }, 20'000))
      << "no path to the accepting host's new address within 20 s";
  t.allowed->store(kTransfer);

  auto why = [](Host& h) {
    return h.thread.on([&h] {
      const auto reason = h.connection->inner().close_reason();
      std::string paths;
      for (const auto& p : h.connection->inner().paths())
        paths += std::to_string(p.id) + "=" + remote_of(p).to_string() + (p.validated ? "" : "?") + " ";
      return (reason ? reason->report() : std::string("open")) + "; paths " + paths;
    });
  };
  EXPECT_EQ(finish(at_a, 120'000), std::optional<bool>(true)) << why(*a_);
  EXPECT_EQ(finish(at_b, 120'000), std::optional<bool>(true)) << why(*b_);
  EXPECT_EQ(t.at_a->load(), kTransfer);
  EXPECT_EQ(t.at_b->load(), kTransfer);
}

// ---- the faster of two forwarders --------------------------------------------------------------

// What one side saw of its connection's paths, collected on its thread.
struct PathLog {
  std::mutex mutex;
  std::vector<quic::PathEvent> events;
  std::map<quic::PathId, SocketAddr> remotes;  // of every path established

  // The first path abandoned for `kind` with `code` (and, when given, going to `remote`).
  std::optional<quic::PathId> abandoned_with(quic::PathAbandonReason::Kind kind, std::uint64_t code,
                                             std::optional<SocketAddr> remote = std::nullopt) {
    std::lock_guard lock(mutex);
    for (const auto& e : events) {
      if (e.kind != quic::PathEvent::Kind::Abandoned || !e.reason || e.reason->kind != kind || e.reason->code != code)
        continue;
      const auto it = remotes.find(e.id);
      if (!remote || (it != remotes.end() && it->second == *remote)) return e.id;
    }
    return std::nullopt;
  }
  // "id:kind[:reason:code]" of every event, for failure messages.
  std::string describe() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& e : events) {
      out += std::to_string(e.id) + ":" + std::string(quic::to_string(e.kind));
      if (const auto it = remotes.find(e.id); it != remotes.end()) out += "@" + it->second.to_string();
      if (e.reason) out += ":" + std::string(quic::to_string(e.reason->kind)) + ":" + std::to_string(e.reason->code);
      out += " ";
    }
    return out;
  }
};

runtime::Awaitable<bool> follow_paths(quic::Connection c, runtime::BroadcastReceiver<quic::PathEvent> events,
                                      std::shared_ptr<PathLog> log) {
  for (int i = 0; i < 100'000; ++i) {
    auto next = events.recv();
    auto got = co_await std::move(next);
    if (got.closed()) break;
    if (!got.has_value()) continue;
    const auto& e = *got.value;
    std::lock_guard lock(log->mutex);
    if (e.kind == quic::PathEvent::Kind::Established) {
      if (auto p = c.path(e.id)) log->remotes.emplace(e.id, remote_of(*p));
    }
    log->events.push_back(e);
  }
  co_return true;
}

// Starts following the paths of `h`'s connection (subscribed at once, on its thread).
std::shared_ptr<PathLog> follow(Host& h) {
  auto log = std::make_shared<PathLog>();
  h.thread.on([&h, log] {
    const auto& c = h.connection->inner();
    for (const auto& p : c.paths()) log->remotes.emplace(p.id, remote_of(p));
    auto weak = c.downgrade();
    auto events = c.path_events();
    auto body = [](quic::WeakConnection w, runtime::BroadcastReceiver<quic::PathEvent> ev,
                   std::shared_ptr<PathLog> l) -> runtime::Awaitable<bool> {
      auto c2 = w.upgrade();
      if (!c2) co_return false;
      // Holds the connection only as long as the events run; they end with its close.
      auto following = follow_paths(*c2, std::move(ev), std::move(l));
      c2.reset();
      co_return co_await std::move(following);
    };
    runtime::spawn<bool>(h.thread.ex(), body(weak, std::move(events), log)).detach();
  });
  return log;
}

constexpr std::size_t kEcho = 1u << 20;

// Sends kEcho bytes on a new stream and reads them back.
runtime::Awaitable<bool> round_trip(Host* h) {
  auto opening = h->connection->inner().open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  std::vector<std::uint8_t> data(kEcho);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = pattern(i, 3);
  auto writing = opened->send.write_all(data);
  auto written = co_await std::move(writing);
  if (!written || !opened->send.finish()) co_return false;
  std::vector<std::uint8_t> back(kEcho);
  auto reading = opened->recv.read_exact(back);
  auto read = co_await std::move(reading);
  co_return read && back == data;
}

// Sends back what the next stream brings.
runtime::Awaitable<bool> echo_one(Host* h) {
  auto accepting = h->connection->inner().accept_bi();
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return false;
  std::vector<std::uint8_t> data(kEcho);
  auto reading = accepted->recv.read_exact(data);
  auto read = co_await std::move(reading);
  if (!read) co_return false;
  auto writing = accepted->send.write_all(data);
  auto written = co_await std::move(writing);
  co_return written && accepted->send.finish();
}

TEST_F(EndpointNetnsTest, OfTwoDelayingForwardersTheConnectionEndsOnTheFasterAndClosesTheOther) {
  auto& lab = lab_.emplace(false);
  if (!lab.ready()) GTEST_SKIP() << "no namespace network: " << lab.why();
  const auto program = fixture_process::fixture_program("udp_delay_forwarder");
  const std::string ns_m = lab.lab().ns("m");
  fixture_process::FixtureProcess fast(program, {"--netns", ns_m, "--listen", "10.71.1.1", "--rtt-ms", "10"});
  fixture_process::FixtureProcess slow(program, {"--netns", ns_m, "--listen", "10.71.1.1", "--rtt-ms", "120"});
  const auto via_fast = sa("10.71.1.1:" + std::to_string(fast.port("port")));
  const auto via_slow = sa("10.71.1.1:" + std::to_string(slow.port("port")));

  a_ = std::make_unique<Host>(lab.lab(), "a", 1);
  b_ = std::make_unique<Host>(lab.lab(), "b", 2);
  // The accepting endpoint advertises both forwarders; m drops what goes between the hosts.
  bind(*b_, {via_fast, via_slow});
  bind(*a_);
  const std::string to_b = "to 10.71.2.2:" + std::to_string(b_->port);
  fast.command(to_b);
  slow.command(to_b);

  // The dialling side knows only the slower way in; the rest it learns on the connection.
  connect(*a_, *b_, {via_slow});
  auto seen_at_a = follow(*a_);
  auto seen_at_b = follow(*b_);
  auto watcher = a_->thread.on([&] { return a_->connection->paths(); });
  ASSERT_TRUE(watcher);

  auto selected_addr = [&]() -> std::optional<SocketAddr> {
    const auto state = watcher->state();
    if (!state.selected) return std::nullopt;
    for (const auto& p : state.paths)
      if (p.id == *state.selected && p.addr.ip()) return *p.addr.ip();
    return std::nullopt;
  };
  const auto closed_62 = quic::PathAbandonReason::Kind::ApplicationClosed;
  // (Until both paths have round-trip samples either may be chosen, and the other closed, for a
  // while; the faster one is chosen in the end and the slower one closed.)
  EXPECT_TRUE(wait_for(
      [&] { return selected_addr() == via_fast && seen_at_a->abandoned_with(closed_62, 62, via_slow).has_value(); },
      30'000))
      << "selected: " << (selected_addr() ? selected_addr()->to_string() : "none") << "; " << seen_at_a->describe();

  EXPECT_EQ(watcher->selected_path_kind(), PathKind::Direct);
  EXPECT_EQ(selected_addr(), via_fast);
  EXPECT_TRUE(seen_at_a->abandoned_with(closed_62, 62, via_slow));
  // The accepting side closes no path itself.
  EXPECT_FALSE(seen_at_b->abandoned_with(closed_62, 62)) << seen_at_b->describe();
  // There the closed path and the first one share one address pair (both come through the slower
  // forwarder's socket for the dialling side's one socket), so the slower path is no path of its
  // own on that side: its close does not take the connection with it.
  auto echoed = start_on(b_->thread, echo_one(b_.get()));
  EXPECT_EQ(finish(start_on(a_->thread, round_trip(a_.get()))), std::optional<bool>(true));
  EXPECT_EQ(finish(echoed), std::optional<bool>(true));
}

}  // namespace
}  // namespace pellok
