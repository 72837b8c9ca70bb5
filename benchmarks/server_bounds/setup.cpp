/*
 * Gives the scenarios their servers, client sockets, coroutine runners and printed figures. The
 * two start functions choose free ports and hand them to ServerProcess, whose constructor returns
 * only once the server is ready, so a caller can connect straight away. begin_connect and
 * end_connect are the two halves of a non-blocking connect on the caller's epoll set, and neither
 * closes the socket when it fails. run drives one coroutine on a given io_context, and
 * run_on_threads calls it once on each of its threads.
 */
#include "setup.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback_port/loopback_port.hpp"

namespace bench_server_bounds {

namespace {

// A port of 127.0.0.1 that was free for `type` (SOCK_STREAM or SOCK_DGRAM) and is released again.
std::uint16_t free_port(int type) {
  const auto port = loopback_port::unanswered(type);
  if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

}  // namespace

void close_with_reset(int fd) {
  // Lingering for zero seconds makes close() send a reset and skip TIME_WAIT, so the client's port
  // is free again at once.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

bool begin_connect(int epoll, int fd, std::uint16_t port, std::optional<std::uint32_t> from) {
  if (from) {
    // Many connections from one address: its ports are chosen at the connect, for each target.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // `from` is in host order: 0x7F000002 is 127.0.0.2. The source port stays 0 for the kernel to
    // choose.
    source.sin_addr.s_addr = htonl(*from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connect that succeeds at once is watched as well: epoll reports it writable, so it reaches
  // end_connect like the others.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return false;
  epoll_event e{};
  e.events = EPOLLOUT;
  e.data.fd = fd;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
  return true;
}

bool end_connect(int epoll, int fd, std::uint32_t events, int& error) {
  error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) return false;
  epoll_event e{};
  // EPOLLOUT has to go: a connected socket is nearly always writable and would wake the loop
  // without end.
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.fd = fd;
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e);
  return true;
}

Relay start_relay(const Setup& setup, const std::string& name, std::optional<std::uint64_t> fd_soft_limit) {
  Relay relay;
  relay.port = free_port(SOCK_STREAM);
  relay.qad_port = free_port(SOCK_DGRAM);
  relay.process = std::make_unique<ServerProcess>(
      setup.relay_program,
      std::vector<std::string>{"--address", "127.0.0.1", "--port", std::to_string(relay.port), "--qad-port",
                               std::to_string(relay.qad_port), "--cert", setup.cert, "--key", setup.key},
      setup.dir, name, relay.port, fd_soft_limit);
  return relay;
}

Discovery start_discovery(const Setup& setup, const std::string& name, bool with_store,
                          std::optional<std::uint64_t> fd_hard_limit) {
  Discovery discovery;
  discovery.port = free_port(SOCK_STREAM);
  std::vector<std::string> args{"--address", "127.0.0.1", "--port", std::to_string(discovery.port),
                                "--cert",    setup.cert,  "--key",  setup.key};
  if (with_store) {
    // small_disk mounts its tmpfs on this path before the relay starts, so the two names must stay
    // the same.
    discovery.store = setup.dir / (name + "-store");
    args.insert(args.end(), {"--store", discovery.store.string()});
  }
  discovery.process = std::make_unique<ServerProcess>(setup.discovery_program, args, setup.dir, name,
                                                      discovery.port, std::nullopt, fd_hard_limit);
  return discovery;
}

void run(boost::asio::io_context& io, runtime::Awaitable<void> op) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // A context that ran out of work stays stopped, and run_one() would return 0 at once; this lets
  // callers use one `io` for several runs.
  io.restart();
  // One handler at a time, so that this returns when `op` ends even if other work is still
  // waiting.
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the scenario's work stopped before it ended");
}

void run_on_threads(std::size_t threads, const std::function<runtime::Awaitable<void>(std::size_t)>& work) {
  std::vector<std::thread> running;
  // Sized before the threads start: each writes only its own slot, so no lock is needed.
  std::vector<std::exception_ptr> failures(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    running.emplace_back([&work, &failures, t] {
      try {
        boost::asio::io_context io;
        run(io, work(t));
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  // All are joined before anything is thrown, as destroying a joinable thread ends the program.
  // The failure rethrown is that of the lowest thread number, not the earliest in time.
  for (auto& thread : running) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void figure(const std::string& label, double value, const std::string& unit, int decimals) {
  std::printf("%s: %.*f%s%s\n", label.c_str(), decimals, value, unit.empty() ? "" : " ", unit.c_str());
  // Flushed so that each figure appears at once even when the output goes to a pipe or file.
  std::fflush(stdout);
}

void outcome(const std::string& label, const std::string& text) {
  std::printf("%s: %s\n", label.c_str(), text.c_str());
  std::fflush(stdout);
}

}  // namespace bench_server_bounds
