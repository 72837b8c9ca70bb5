// Idle connections to the discovery relay from one address, which cost a client nothing to
// open and hold: first as many TLS connections as 127.0.0.1 can open and hold without a request
// (how many the relay keeps, its memory meanwhile and once they are closed), and the same from a
// hundred addresses (127.0.1.1 to 127.0.1.100); then a client of 127.0.0.2 asking GETs one after
// another, alone and again while 127.0.0.1 holds a flood of plain TCP connections that say
// nothing: once reopening each the relay closes, once (a relay of its own) opening 20,000 as fast
// as it can and keeping only those the relay keeps. The relay runs with a hard descriptor limit
// of its own (20,000); it raises its soft limit towards it as far as its bound on connections
// needs (a relay that has such a bound). Also what each TLS connection held costs the relay.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pellok_base/key.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "scenarios.hpp"
#include "tls_client.hpp"

namespace bench_server_bounds {

namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;
using Clock = std::chrono::steady_clock;

struct Sizes {
  std::uint64_t server_descriptors = 20'000;  // the relay's hard limit
  std::chrono::seconds tls_opening{40};       // how long TLS connections are opened
  std::size_t tls_threads = 4;                // client threads opening them
  int tls_in_flight = 32;                     // on each
  std::chrono::seconds after_close{5};        // the wait before the memory after they closed
  std::uint64_t flood = 24'000;               // plain TCP connections 127.0.0.1 tries to hold
  std::uint64_t held_flood = 20'000;          // those it opens once, without reopening
  int flood_processes = 2;                    // that hold them, each with its descriptor limit
  int flood_in_flight = 256;                  // connections each is making at once
  std::chrono::seconds gets{50};              // how long 127.0.0.2 asks, alone and in the flood
  std::chrono::seconds fill{15};              // the flood's head start before the GETs
};

Sizes sizes_for(const Setup& setup) {
  if (!setup.quick) return {};
  Sizes s;
  s.tls_opening = 10s;
  s.flood = 5'000;
  s.held_flood = 5'000;
  s.flood_processes = 1;
  s.gets = 10s;
  s.fill = 5s;
  return s;
}

// Holds a connection until the server ends it (counted) or the holder is aborted (not counted).
Awaitable<void> hold(std::unique_ptr<pellok_http::ByteStream> stream, std::atomic<std::uint64_t>& ended) {
  std::uint8_t buf[512];
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) break;
  }
  ++ended;
}

// TLS connections that never send a request, from `addresses` loopback addresses: 127.0.0.1
// alone, or 127.0.1.1 and on. `what` names them in the figures.
void idle_tls(const Setup& setup, const Sizes& sizes, const std::string& what, std::uint32_t addresses) {
  std::vector<boost::asio::ip::address> sources;
  for (std::uint32_t i = 0; i < addresses; ++i) {
    sources.push_back(addresses == 1 ? loopback() : boost::asio::ip::address_v4(0x7f000101u + i));
  }
  auto discovery = start_discovery(setup, "idle-tls", false, sizes.server_descriptors);
  auto& server = *discovery.process;
  const auto figure = [&what](const std::string& label, double value, const std::string& unit,
                              int decimals = 1) {
    bench_server_bounds::figure("idle tls " + what + " " + label, value, unit, decimals);
  };
  figure("relay descriptor limit", static_cast<double>(server.fd_limit()), "descriptors", 0);
  const double rss_at_start = server.rss_mb();
  const long descriptors_at_start = server.open_fds();
  figure("relay rss at start", rss_at_start, "MB");
  std::atomic<std::uint64_t> opened{0}, ended{0}, failed{0}, next_source{0};
  std::atomic<bool> stop_opening{false}, close_all{false};
  std::vector<std::thread> clients;
  for (std::size_t t = 0; t < sizes.tls_threads; ++t) {
    clients.emplace_back([&] {
      boost::asio::io_context io;
      run(io, [&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<runtime::Task<void>> holders;
        auto opener = [&]() -> Awaitable<void> {
          while (!stop_opening.load()) {
            const auto source = sources[next_source++ % sources.size()];
            auto stream = co_await tls_connect(setup, discovery.port, source);
            if (!stream) {
              ++failed;
              co_await runtime::sleep(10ms);
              continue;
            }
            ++opened;
            holders.push_back(runtime::spawn<void>(ex, hold(std::move(stream), ended)));
          }
        };
        std::vector<runtime::Task<void>> openers;
        for (int i = 0; i < sizes.tls_in_flight; ++i) openers.push_back(runtime::spawn<void>(ex, opener()));
        for (auto& o : openers) co_await o.join();
        while (!close_all.load()) co_await runtime::sleep(20ms);
        // Aborted, each holder closes its connection.
        holders.clear();
        co_await runtime::sleep(200ms);
      }());
    });
  }
  std::optional<PeakRss> peak;
  peak.emplace(server.pid());
  std::uint64_t held_most = 0;
  long descriptors_most = 0;
  const auto until = Clock::now() + sizes.tls_opening;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    held_most = std::max(held_most, opened.load() - ended.load());
    descriptors_most = std::max(descriptors_most, server.open_fds());
  }
  stop_opening = true;
  // Openers finish the connections they are making (each within its 10 s).
  std::this_thread::sleep_for(1s);
  const double rss_held = server.rss_mb();
  figure("connections opened", static_cast<double>(opened.load()), "connections", 0);
  figure("connections that failed to open", static_cast<double>(failed.load()), "connections", 0);
  figure("connections the relay closed", static_cast<double>(ended.load()), "connections", 0);
  figure("connections held at most", static_cast<double>(held_most), "connections", 0);
  figure("relay descriptors open at most", static_cast<double>(descriptors_most), "descriptors", 0);
  figure("relay peak rss", peak->peak_mb(), "MB");
  figure("relay rss at the end of the opening", rss_held, "MB");
  // Connections live at most a few steps (silent ones in TLS are closed at the request's step):
  // the most the relay held at once (as it counts them, those still in their handshake too)
  // against its peak, which they make.
  const long held_by_relay = descriptors_most - descriptors_at_start;
  if (held_by_relay > 0) {
    figure("relay memory per connection at the most held",
           (peak->peak_mb() - rss_at_start) * 1024 / static_cast<double>(held_by_relay), "KiB");
  }
  close_all = true;
  for (auto& c : clients) c.join();
  peak.reset();
  std::this_thread::sleep_for(sizes.after_close);
  figure("relay rss " + std::to_string(sizes.after_close.count()) + " s after they closed", server.rss_mb(),
         "MB");
  figure("relay descriptors open after they closed", static_cast<double>(server.open_fds()), "descriptors",
         0);
  server.stop();
}

// Reopening: each connection the server closes is made again, so that up to `target` are held
// at once until the flood stops. Holding: `target` are made once and held until the server
// closes them.
enum class FloodShape { Reopening, Holding };

// Plain TCP connections from 127.0.0.1 that say nothing, of `shape`, at most `in_flight` being
// made at a time by each of `processes` child processes, until stopped. Each child has
// descriptors of its own (as many as its limit, like the relay's), so the flood can hold more than
// the relay may and the GETs' client keeps its own; what they count is in memory shared with this
// process.
class IdleFlood {
 public:
  IdleFlood(std::uint16_t port, FloodShape shape, std::uint64_t target, int in_flight, int processes) {
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap");
    shared_ = new (shared) Shared;
    // Made before the forks, and this process has one thread now: the children may allocate.
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        Loop(port, shape, target / static_cast<std::uint64_t>(processes), in_flight, *shared_).run();
        ::_exit(0);
      }
      if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
      children_.push_back(pid);
    }
  }
  ~IdleFlood() {
    shared_->stop = true;
    for (const pid_t pid : children_) {
      int status = 0;
      for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) ::usleep(10'000);
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    shared_->~Shared();
    ::munmap(shared_, sizeof(Shared));
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  // Connections made and not (yet) closed by the server, as the client sees them.
  [[nodiscard]] std::uint64_t held() const { return shared_->held.load(); }
  [[nodiscard]] std::uint64_t made() const { return shared_->made.load(); }
  [[nodiscard]] std::uint64_t closed_by_server() const { return shared_->closed.load(); }
  // What failed first (empty when nothing did).
  [[nodiscard]] std::string first_error() const {
    return shared_->error_written.load() ? std::string(shared_->first_error) : std::string();
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> held{0}, made{0}, closed{0};
    std::atomic<bool> error_taken{false}, error_written{false};
    char first_error[128] = {};
  };

  // The child's work, on its one thread.
  class Loop {
   public:
    Loop(std::uint16_t port, FloodShape shape, std::uint64_t target, int in_flight, Shared& shared)
        : port_(port),
          shape_(shape),
          target_(target),
          in_flight_(in_flight),
          shared_(shared),
          epoll_(::epoll_create1(0)) {}

    void run() {
      std::vector<epoll_event> events(512);
      while (!shared_.stop.load()) {
        while (connecting_ < in_flight_ && wants_more() && !shared_.stop.load()) {
          if (!start()) break;
        }
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
        for (int i = 0; i < n; ++i)
          step(events[static_cast<std::size_t>(i)].data.fd, events[static_cast<std::size_t>(i)].events);
      }
    }

   private:
    // A connect that failed is tried again in either shape: it never held a descriptor.
    [[nodiscard]] bool wants_more() const {
      const std::uint64_t counted =
          shape_ == FloodShape::Reopening ? open_.size() : made_ + static_cast<std::uint64_t>(connecting_);
      return counted < target_;
    }

    bool start() {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        fail("socket", errno);
        return false;
      }
      if (!begin_connect(epoll_, fd, port_)) {
        fail("connect", errno);
        ::close(fd);
        return false;
      }
      open_[fd] = false;
      ++connecting_;
      return true;
    }

    void step(int fd, std::uint32_t events) {
      const auto it = open_.find(fd);
      if (it == open_.end()) return;
      if (!it->second) {
        --connecting_;
        if (int error = 0; !end_connect(epoll_, fd, events, error)) {
          fail("connect", error);
          drop(fd);
          return;
        }
        it->second = true;
        ++made_;
        ++shared_.made;
        ++shared_.held;
        return;
      }
      // The server sent something or closed: it closed (it has nothing to say to a silent client).
      ++shared_.closed;
      --shared_.held;
      drop(fd);
    }

    void drop(int fd) {
      close_with_reset(fd);
      open_.erase(fd);
    }

    void fail(const char* what, int error) {
      if (shared_.error_taken.exchange(true)) return;
      std::snprintf(shared_.first_error, sizeof shared_.first_error, "%s: %s", what, std::strerror(error));
      shared_.error_written = true;
    }

    std::uint16_t port_;
    FloodShape shape_;
    std::uint64_t target_;
    int in_flight_;
    Shared& shared_;
    int epoll_;
    int connecting_ = 0;
    std::uint64_t made_ = 0;              // by this child
    std::unordered_map<int, bool> open_;  // connected, or still connecting
  };

  Shared* shared_ = nullptr;
  std::vector<pid_t> children_;
};

// Connections the kernel turned away in this network namespace so far because a listening
// socket's queue was full (their clients try again after a second); -1 when it does not say.
double listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "ListenOverflows") return std::stod(value);
    }
  }
  return -1;
}

struct Gets {
  std::uint64_t asked = 0;
  std::uint64_t answered = 0;
  std::vector<double> ms;  // of each answered
};

// GETs of a key nobody stored (answered 404) from 127.0.0.2, one after another on a connection
// each, for `how_long`.
Gets ask(const Setup& setup, std::uint16_t port, std::chrono::seconds how_long) {
  const std::string request = "GET /beacon/" + pellok_base::SecretKey::generate().public_key().to_z32() +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Gets out;
  boost::asio::io_context io;
  run(io, [&]() -> Awaitable<void> {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      ++out.asked;
      const auto t0 = Clock::now();
      auto stream = co_await tls_connect(setup, port, boost::asio::ip::make_address("127.0.0.2"));
      int status = 0;
      if (stream && co_await write_text(*stream, request)) status = co_await read_status(*stream, 10s);
      if (status != 0) {
        ++out.answered;
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
  }());
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

// The figures of one flood: "idle tcp" and the label, or "idle tcp held" and the label for the
// flood that is opened once (the labels of the reopening one are kept as they were).
class TcpFigures {
 public:
  explicit TcpFigures(FloodShape shape)
      : prefix_(shape == FloodShape::Holding ? "idle tcp held " : "idle tcp ") {}

  void operator()(const std::string& label, double value, const std::string& unit, int decimals = 1) const {
    figure(prefix_ + label, value, unit, decimals);
  }
  void gets(const std::string& when, const Gets& gets) const {
    (*this)("GETs asked " + when, static_cast<double>(gets.asked), "GETs", 0);
    (*this)("GETs answered " + when, static_cast<double>(gets.answered), "GETs", 0);
    if (gets.ms.empty()) return;
    (*this)("GET median " + when, gets.ms[gets.ms.size() / 2], "ms");
    (*this)("GET 99th percentile " + when, gets.ms[gets.ms.size() * 99 / 100], "ms");
    (*this)("GET slowest " + when, gets.ms.back(), "ms");
  }
  void outcome(const std::string& label, const std::string& text) const {
    bench_server_bounds::outcome(prefix_ + label, text);
  }

 private:
  std::string prefix_;
};

// 127.0.0.1 floods the relay of `discovery` with silent TCP connections of `shape`, and 127.0.0.2
// asks GETs once the flood has had its head start; `alone`: the GETs without a flood, to compare.
// Stops the relay.
void flood_and_ask(const Setup& setup, const Sizes& sizes, const Discovery& discovery, FloodShape shape,
                   const Gets& alone) {
  const TcpFigures figure(shape);
  auto& server = *discovery.process;
  const bool holding = shape == FloodShape::Holding;
  const auto processes = static_cast<std::uint64_t>(sizes.flood_processes);
  const std::uint64_t to_make = (holding ? sizes.held_flood : sizes.flood) / processes * processes;
  // The flood's processes first, while this one has a single thread.
  IdleFlood flood(discovery.port, shape, to_make, sizes.flood_in_flight, sizes.flood_processes);
  std::optional<PeakRss> peak;
  peak.emplace(server.pid());
  const double cpu0 = server.cpu_seconds();
  // The flood opened once is asked into as soon as it is made: a relay that ends a silent
  // connection after its step (10 s by default) would have ended them all within the head start
  // the reopening flood gets.
  const auto fill_start = Clock::now();
  while (Clock::now() - fill_start < sizes.fill && !(holding && flood.made() >= to_make)) {
    std::this_thread::sleep_for(20ms);
  }
  if (holding) {
    figure("flood opening time", std::chrono::duration<double>(Clock::now() - fill_start).count(), "s", 2);
  }
  figure("flood connections held by 127.0.0.1 before the GETs", static_cast<double>(flood.held()),
         "connections", 0);
  figure("relay descriptors open before the GETs", static_cast<double>(server.open_fds()), "descriptors", 0);
  // The relay's descriptors, read meanwhile.
  std::atomic<long> descriptors_most{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      descriptors_most = std::max(descriptors_most.load(), server.open_fds());
      std::this_thread::sleep_for(200ms);
    }
  });
  const double overflows = listen_overflows();
  const auto flooded = ask(setup, discovery.port, sizes.gets);
  figure("listen queue overflows while asking in the flood", listen_overflows() - overflows, "connections",
         0);
  done = true;
  watcher.join();
  figure.gets("in the flood", flooded);
  figure("GETs answered in the flood over alone",
         alone.answered > 0 ? static_cast<double>(flooded.answered) / static_cast<double>(alone.answered) : 0,
         "", 3);
  figure("relay descriptors open at most in the flood", static_cast<double>(descriptors_most.load()),
         "descriptors", 0);
  figure("flood connections made", static_cast<double>(flood.made()), "connections", 0);
  figure("flood connections the relay closed", static_cast<double>(flood.closed_by_server()), "connections",
         0);
  figure("flood connections held at the end", static_cast<double>(flood.held()), "connections", 0);
  if (!flood.first_error().empty()) figure.outcome("flood first failure", flood.first_error());
  figure("relay cpu in the flood", server.cpu_seconds() - cpu0, "s", 2);
  figure("relay peak rss in the flood", peak->peak_mb(), "MB");
  server.stop();
}

// GETs from 127.0.0.2 alone and in the reopening flood, then in the flood opened once against a
// relay of its own (the same limit), as a relay meets it fresh.
void idle_tcp(const Setup& setup, const Sizes& sizes) {
  const auto discovery = start_discovery(setup, "idle-tcp", false, sizes.server_descriptors);
  figure("idle tcp relay descriptor limit", static_cast<double>(discovery.process->fd_limit()), "descriptors",
         0);
  const auto alone = ask(setup, discovery.port, sizes.gets);
  TcpFigures(FloodShape::Reopening).gets("alone", alone);
  flood_and_ask(setup, sizes, discovery, FloodShape::Reopening, alone);
  flood_and_ask(setup, sizes, start_discovery(setup, "idle-tcp-held", false, sizes.server_descriptors),
                FloodShape::Holding, alone);
}

}  // namespace

void idle(const Setup& setup) {
  const auto sizes = sizes_for(setup);
  idle_tls(setup, sizes, "from one address", 1);
  idle_tls(setup, sizes, "from 100 addresses", 100);
  idle_tcp(setup, sizes);
}

}  // namespace bench_server_bounds
