// The server process of bench_quic_flood: a listening endpoint with the default configuration
// on one thread, an owner that accepts attempts (all at once, or slowly), and a control socket
// over which the parent asks for its figures. Its resident set is its own, apart from the
// attackers and the legitimate client in the parent.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench_support/quic_setup.hpp"
#include "flood.hpp"
#include "quic/quic.hpp"

namespace flood {

namespace {

using boost::asio::awaitable;
namespace ip = boost::asio::ip;

long resident_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_resident_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Figures {
  long baseline_kib = 0;
  std::size_t half_open_peak = 0;
  long rss_at_half_open_peak_kib = 0;
};

awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Every stream: read to its end, answer one byte, finish.
awaitable<void> serve_stream(quic::BiStream s) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || !n.value()) break;
  }
  const std::uint8_t done = 1;
  const auto written = co_await s.send.write_all({&done, 1});
  if (written) (void)s.send.finish();
  (void)co_await s.send.stopped();
}

awaitable<void> serve_connection(quic::Incoming attempt) {
  auto c = co_await attempt.accept();
  if (!c) co_return;
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) break;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, serve_stream(std::move(*s)),
                          boost::asio::detached);
  }
}

awaitable<void> own(quic::Endpoint ep, Owner owner) {
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, serve_connection(std::move(*in)),
                          boost::asio::detached);
    if (owner == Owner::Slow) co_await pause(std::chrono::milliseconds(250));
  }
}

awaitable<void> sample(quic::Endpoint ep, Figures& f) {
  for (;;) {
    const auto half_open = ep.stats().handshakes_in_progress;
    if (half_open > f.half_open_peak) {
      f.half_open_peak = half_open;
      f.rss_at_half_open_peak_kib = resident_kib();
    }
    co_await pause(std::chrono::milliseconds(5));
  }
}

std::string report_line(const quic::Endpoint& ep, const Figures& f) {
  const auto st = ep.stats();
  std::ostringstream o;
  o << resident_kib() << ' ' << peak_resident_kib() << ' ' << f.baseline_kib << ' ' << st.handshakes_in_progress
    << ' ' << f.half_open_peak << ' ' << f.rss_at_half_open_peak_kib << ' ' << ep.connection_count() << ' '
    << st.retries_sent << ' ' << st.attempts_refused << ' ' << st.initials_undecryptable << ' '
    << st.stateless_resets_sent << ' ' << st.replies_dropped << ' ' << st.attempts_expired;
  return o.str();
}

awaitable<void> control_loop(int fd, quic::Endpoint ep, Figures& f, boost::asio::io_context& ioc) {
  boost::asio::posix::stream_descriptor control(co_await boost::asio::this_coro::executor, fd);
  std::array<char, 256> buf{};
  for (;;) {
    boost::system::error_code ec;
    const auto n =
        co_await control.async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || n == 0) break;
    const std::string command(buf.data(), n);
    std::string answer = "ok";
    if (command == "mark") {
      malloc_trim(0);
      f.baseline_kib = resident_kib();
      f.half_open_peak = 0;
      f.rss_at_half_open_peak_kib = f.baseline_kib;
    } else if (command == "report") {
      answer = report_line(ep, f);
    } else if (command == "quit") {
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      break;
    }
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  ep.close(0, "");
  ioc.stop();
}

}  // namespace

int serve(int control, Owner owner) {
  boost::asio::io_context ioc;
  auto config = bench_support::server_config();
  config.server->alpn_protocols = {kAlpn};
  auto socket = quic::UdpSocket::bind(ioc.get_executor(), {ip::make_address("127.0.0.1"), 0});
  if (!socket) return 2;
  auto ep = quic::Endpoint::create(ioc.get_executor(), std::move(socket.value()), config);
  if (!ep) return 2;
  auto endpoint = std::move(ep.value());
  const std::string port = std::to_string(endpoint.local_address()->port());
  if (::send(control, port.data(), port.size(), MSG_NOSIGNAL) < 0) return 2;
  Figures figures;
  figures.baseline_kib = resident_kib();
  boost::asio::co_spawn(ioc, own(endpoint, owner), boost::asio::detached);
  boost::asio::co_spawn(ioc, sample(endpoint, figures), boost::asio::detached);
  boost::asio::co_spawn(ioc, control_loop(control, endpoint, figures, ioc), boost::asio::detached);
  ioc.run();
  return 0;
}

// --- the parent's side ---

Server::Server(Owner owner) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) throw std::runtime_error("socketpair");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string fd = std::to_string(fds[1]);
  const char* mode = owner == Owner::Eager ? "eager" : "slow";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Nothing but async-signal-safe calls until exec: the parent has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl("/proc/self/exe", "bench_quic_flood", "--serve", fd.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  control_ = fds[0];
  const auto port = ask("");
  address_ = quic::to_ipv6(quic::Address(ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))));
}

Server::~Server() {
  if (control_ >= 0) {
    (void)::send(control_, "quit", 4, MSG_NOSIGNAL);
    ::close(control_);
  }
  if (pid_ <= 0) return;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string Server::ask(const std::string& command) {
  if (!command.empty() && ::send(control_, command.data(), command.size(), MSG_NOSIGNAL) < 0)
    throw std::runtime_error("the server process is gone");
  pollfd p{control_, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) throw std::runtime_error("the server process does not answer");
  std::array<char, 512> buf{};
  const auto n = ::recv(control_, buf.data(), buf.size(), 0);
  if (n <= 0) throw std::runtime_error("the server process is gone");
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

void Server::mark() {
  (void)ask("mark");
}

ServerReport Server::report() {
  std::istringstream in(ask("report"));
  ServerReport r;
  in >> r.rss_kib >> r.peak_rss_kib >> r.baseline_kib >> r.half_open >> r.half_open_peak >>
      r.rss_at_half_open_peak_kib >> r.connections >> r.retries >> r.refused >> r.undecryptable >> r.resets >>
      r.dropped >> r.expired;
  return r;
}

}  // namespace flood
