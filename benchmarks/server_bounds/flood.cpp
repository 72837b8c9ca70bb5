// A flood of connections to the relay's HTTPS port that never become relay connections, from
// sixteen loopback addresses, many at once: most connect and are dropped before a byte (reset),
// some send bytes that are no TLS, some send a real TLS client hello (the same one each time,
// made once by the project's TLS client) and are dropped once the server answers it. The
// figures: how many, how fast, the lines the relay logged meanwhile, its memory, and whether it
// still answers afterwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/time.hpp"
#include "scenarios.hpp"
#include "tls_client.hpp"

namespace bench_server_bounds {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Defaults of the full run. A run ends when all connections are started and finished, or when
// `most` has passed, whichever comes first; in_flight bounds how many sockets are open at once.
struct Sizes {
  std::uint64_t connections = 480'000;
  int in_flight = 256;
  std::chrono::seconds most{600};
};

// An empty initializer takes the defaults above; a quick run makes a tenth of the connections and
// may last 120 s.
Sizes sizes_for(const Setup& setup) {
  if (!setup.quick) return {};
  return {48'000, 256, std::chrono::seconds(120)};
}

// What the project's TLS client sends first to 127.0.0.1: caught on a listening socket of our own.
std::string client_hello(const Setup& setup) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  // The port in `at` is 0, so bind lets the kernel choose a free one, and getsockname writes it
  // back into `at` for the client below. The || chain stops at the first call that fails.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    throw std::runtime_error("no listening socket for the client hello");
  }
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [](const Setup& s, std::uint16_t port) -> runtime::Awaitable<void> {
        (void)co_await tls_connect(s, port);
      }(setup, ntohs(at.sin_port)),
      boost::asio::detached);
  // The kernel completes the TCP connection from the listen queue before accept4 is called, so the
  // client can already send its hello. Nobody answers it, so the wait is bounded by time and not
  // by the end of the handshake.
  io.run_for(500ms);
  std::string hello;
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) {
    char buf[4096];
    // MSG_DONTWAIT ends the loop once the bytes that have arrived are read; a blocking recv would
    // wait on a client that is itself waiting for an answer.
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      hello.append(buf, static_cast<std::size_t>(n));
    ::close(c);
  }
  ::close(listener);
  // Gives the client's coroutine time to notice the close and end.
  io.run_for(100ms);
  // A TLS record carrying a handshake message starts with the byte 0x16.
  if (hello.empty() || hello[0] != 0x16) throw std::runtime_error("the TLS client sent no hello");
  return hello;
}

enum class Kind { Silent, Junk, Hello };

// One connection can raise several of these: a Hello that gets an answer counts as started,
// connected and answered, a Silent one that connects only as started and connected.
struct Counts {
  std::uint64_t started = 0;
  std::uint64_t connected = 0;
  std::uint64_t not_connected = 0;  // refused, reset or no port to connect from
  std::uint64_t answered = 0;       // the server sent bytes or closed after ours
  std::uint64_t timed_out = 0;      // nothing from the server within 3 s
  std::string first_error;
};

// Drives all sockets from one thread with epoll. start() enters a socket in open_, step() moves it
// on at each event, and drop() closes and removes it, so open_ holds exactly the sockets still
// owned. The counts are never reset, so an object serves for one run.
class Flood {
 public:
  Flood(std::uint16_t port, std::string hello) : port_(port), hello_(std::move(hello)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1");
  }
  // Closes what is still open when run() stopped at its time limit.
  ~Flood() {
    for (auto& [fd, c] : open_) ::close(fd);
    ::close(epoll_);
  }

  Counts run(const Sizes& sizes) {
    const auto until = Clock::now() + sizes.most;
    auto last_sweep = Clock::now();
    std::vector<epoll_event> events(512);
    while ((counts_.started < sizes.connections || !open_.empty()) && Clock::now() < until) {
      // A start() that fails adds nothing to open_ but still raises `started`, so this loop ends
      // even if no socket can be opened.
      while (open_.size() < static_cast<std::size_t>(sizes.in_flight) && counts_.started < sizes.connections)
        start();
      // Waits at most 10 ms, so that the sweep and the time limit are checked even when no socket
      // has an event.
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
      for (int i = 0; i < n; ++i)
        step(events[static_cast<std::size_t>(i)].data.fd, events[static_cast<std::size_t>(i)].events);
      if (Clock::now() - last_sweep > 100ms) {
        last_sweep = Clock::now();
        // Collected first and dropped afterwards, because drop() erases from open_ and would
        // invalidate the iterator of the loop over it.
        std::vector<int> late;
        for (const auto& [fd, c] : open_) {
          // Measured from start(), so time spent connecting is part of the 3 s.
          if (last_sweep - c.started > 3s) late.push_back(fd);
        }
        for (int fd : late) {
          ++counts_.timed_out;
          drop(fd);
        }
      }
    }
    return counts_;
  }

 private:
  struct Open {
    Kind kind;
    bool connected = false;
    Clock::time_point started;
  };

  void start() {
    const auto i = counts_.started++;
    // Of every ten connections one is a Hello, one Junk and eight Silent: i = 20 is a Hello, 21
    // Junk, 22 to 29 Silent. A full run of 480,000 thus starts 48,000 Hellos.
    const Kind kind = i % 10 == 0 ? Kind::Hello : i % 10 == 1 ? Kind::Junk : Kind::Silent;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail("socket", errno);
      return;
    }
    // From 127.0.1.1 to 127.0.1.16.
    if (!begin_connect(epoll_, fd, port_, 0x7f000101u + static_cast<std::uint32_t>(i % 16))) {
      // errno is read before close, which could change it.
      fail("connect", errno);
      ::close(fd);
      return;
    }
    // Entered after begin_connect, which loses no event: events are only fetched later, by
    // epoll_wait on this same thread.
    open_[fd] = Open{kind, false, Clock::now()};
  }

  void step(int fd, std::uint32_t events) {
    const auto it = open_.find(fd);
    if (it == open_.end()) return;
    // A reference into open_, dead as soon as drop() erases the entry; that is why each drop below
    // is followed by a return or the end of the function.
    auto& c = it->second;
    // The first event tells how the connect ended; a later one is taken as the server's reaction.
    if (!c.connected) {
      if (int error = 0; !end_connect(epoll_, fd, events, error)) {
        fail("connect", error);
        drop(fd);
        return;
      }
      ++counts_.connected;
      c.connected = true;
      if (c.kind == Kind::Silent) {
        drop(fd);
        return;
      }
      static const std::string junk(64, '\x7f');
      const auto& bytes = c.kind == Kind::Hello ? hello_ : junk;
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      return;
    }
    // The bytes are not read: data and a close from the server count alike.
    ++counts_.answered;
    drop(fd);
  }

  void drop(int fd) {
    close_with_reset(fd);
    open_.erase(fd);
  }

  void fail(const char* what, int error) {
    ++counts_.not_connected;
    // Only the first failure's text is kept, while not_connected counts them all.
    if (counts_.first_error.empty()) counts_.first_error = std::string(what) + ": " + std::strerror(error);
  }

  std::uint16_t port_;
  std::string hello_;
  int epoll_ = -1;
  std::unordered_map<int, Open> open_;
  Counts counts_;
};

}  // namespace

void flood(const Setup& setup) {
  const auto sizes = sizes_for(setup);
  // Made before the relay starts, so this wait is in none of its figures.
  const auto hello = client_hello(setup);
  auto relay = start_relay(setup, "flood");
  auto& server = *relay.process;
  const auto lines_before = server.log_lines();
  const auto bytes_before = server.log_bytes();
  figure("flood relay rss at start", server.rss_mb(), "MB");
  std::optional<PeakRss> peak;
  peak.emplace(server.pid());
  const double cpu0 = server.cpu_seconds();
  const auto t0 = Clock::now();
  // The temporary Flood is destroyed at the end of this statement, so closing leftover sockets
  // falls within the measured time.
  const auto counts = Flood(relay.port, hello).run(sizes);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  figure("flood connections started", static_cast<double>(counts.started), "connections", 0);
  figure("flood connections made", static_cast<double>(counts.connected), "connections", 0);
  figure("flood connections not made", static_cast<double>(counts.not_connected), "connections", 0);
  if (!counts.first_error.empty()) outcome("flood first failure", counts.first_error);
  figure("flood connections the relay answered or closed", static_cast<double>(counts.answered),
         "connections", 0);
  figure("flood connections left unanswered for 3 s", static_cast<double>(counts.timed_out), "connections",
         0);
  figure("flood lasted", seconds, "s");
  // Uses connections made, not started: 480,000 made in 60 s give 8,000 per second.
  figure("flood rate", static_cast<double>(counts.connected) / seconds, "connections/s", 0);
  figure("flood relay cpu", server.cpu_seconds() - cpu0, "s", 2);
  figure("flood relay peak rss", peak->peak_mb(), "MB");
  peak.reset();

  // Does it still answer, and how soon?
  boost::asio::io_context io;
  // Stays 0 when the connection or the write fails, which is reported as "none".
  int status = 0;
  double answer_ms = 0;
  run(io, [&]() -> runtime::Awaitable<void> {
    const auto a0 = Clock::now();
    auto stream = co_await tls_connect(setup, relay.port);
    if (stream && co_await write_text(*stream, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      status = co_await read_status(*stream, 10s);
    }
    answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - a0).count();
  }());
  outcome("flood relay answer to a ping afterwards", status == 0 ? "none" : std::to_string(status));
  figure("flood relay ping afterwards took", answer_ms, "ms");
  // Lets the relay settle before its log and its final memory are read; lines written in this
  // pause are still in the difference.
  run(io, runtime::sleep(3s));
  figure("flood relay log lines during the flood", static_cast<double>(server.log_lines() - lines_before),
         "lines", 0);
  figure("flood relay log bytes during the flood", static_cast<double>(server.log_bytes() - bytes_before),
         "bytes", 0);
  figure("flood relay rss after", server.rss_mb(), "MB");
  server.stop();
}

}  // namespace bench_server_bounds
