/*
 * Tests `tcp_port_accepts` against real loopback sockets while its time limit runs on a manual
 * clock. `drive` spends real time on the io_context so that socket events arrive, whereas the
 * limit moves only when a test advances `clock_`. Each test also compares the number of open
 * descriptors before and after the probe, which shows a socket left open.
 */
#include "this_machine/tcp_probe.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "coroutine_harness/coroutine_harness.hpp"
#include "runtime/clock.hpp"

namespace this_machine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using coroutine_harness::start;
using runtime::run_until_idle;

// The count includes "." and ".." and the descriptor opendir itself uses. That surplus is the same
// at each call, so only the comparison of two counts means something.
std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 with the given backlog.
int listener(int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port at bind; `port_of` reads back which one it was.
  const sockaddr_in address = loopback(0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

// Connects without blocking; true when the handshake completes within `wait`.
bool connects_within(int fd, std::uint16_t port, std::chrono::milliseconds wait) {
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  // A socket also turns writable when its handshake fails, so SO_ERROR has to tell a connection
  // from a refusal.
  int error = 0;
  socklen_t length = sizeof(error);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0;
}

class TcpProbeTest : public ::testing::Test {
 protected:
  TcpProbeTest() : scoped_(clock_) {
    // The io_context opens its own descriptors (epoll, eventfd, timerfd) with
    // its first socket: let it do so before anything is counted.
    asio::ip::tcp::socket warm_up(io_);
    warm_up.open(asio::ip::tcp::v4());
    warm_up.close();
  }
  ~TcpProbeTest() override {
    for (int fd : fds_) close(fd);
    // Handlers still queued run here, before the members they may refer to are destroyed.
    run_until_idle(io_);
  }

  asio::awaitable<bool> probe(std::uint16_t port) { return tcp_port_accepts("127.0.0.1", port, 1s); }

  // Runs the io_context, waiting for socket events, until `spawned` is done
  // or `limit` of real time has passed.
  template <class S>
  void drive(const S& spawned, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!spawned.done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and run_one_for would return at once
      // without this. The short slices let the loop look at `done` and the deadline again.
      io_.restart();
      io_.run_one_for(10ms);
    }
    run_until_idle(io_);
  }

  // A port whose listener's queue is full: a new handshake never completes.
  std::uint16_t silent_port() {
    const int fd = listener(0);
    fds_.push_back(fd);
    const std::uint16_t port = port_of(fd);
    // Even a backlog of 0 may let a connection in, so clients are added until one does not
    // complete within 200 ms. Nothing accepts them and they stay open in `fds_`, so the queue
    // stays full for the rest of the test.
    for (int i = 0; i < 16; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const bool connected = connects_within(client, port, 200ms);
      fds_.push_back(client);
      if (!connected) return port;
    }
    ADD_FAILURE() << "the listener kept accepting";
    return port;
  }

  asio::io_context io_;
  runtime::ManualClock clock_;
  // Declared after `clock_`, so it is destroyed before the clock it was given.
  runtime::ScopedClock scoped_;
  std::vector<int> fds_;
};

TEST_F(TcpProbeTest, ListeningPortAnswersTrueBeforeTheLimit) {
  const std::size_t before = open_descriptors();
  const int fd = listener(8);
  auto answer = start(io_, probe(port_of(fd)));
  drive(answer);
  ASSERT_TRUE(answer.done());
  EXPECT_TRUE(answer.get());
  // The timer of the limit must be gone once the port has answered, not left to run out.
  EXPECT_EQ(clock_.pending_timers(), 0u);
  // The listener was opened after the first count, so it has to be closed before the second.
  close(fd);
  run_until_idle(io_);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TcpProbeTest, ClosedPortAnswersFalseBeforeTheLimit) {
  const std::size_t before = open_descriptors();
  const int fd = listener(1);
  const std::uint16_t port = port_of(fd);
  // The port was free when the kernel chose it and has no listener from here on, so the connection
  // is refused.
  close(fd);
  auto answer = start(io_, probe(port));
  drive(answer);
  ASSERT_TRUE(answer.done());
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TcpProbeTest, SilentPortAnswersFalseAtTheLimit) {
  // Called before the count, so that the sockets it keeps open are in both numbers.
  const std::uint16_t port = silent_port();
  const std::size_t before = open_descriptors();
  auto answer = start(io_, probe(port));
  // 200 ms of real time pass while the manual clock stands still, so no answer may come. The
  // advances of 999 ms and 1 ms then pin the limit to exactly the 1 s given in `probe`.
  drive(answer, 200ms);
  EXPECT_FALSE(answer.done());
  clock_.advance(999ms);
  drive(answer, 50ms);
  EXPECT_FALSE(answer.done());
  clock_.advance(1ms);
  drive(answer);
  ASSERT_TRUE(answer.done());
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TcpProbeTest, CancelledCallerGetsFalseAtOnce) {
  const std::uint16_t port = silent_port();
  const std::size_t before = open_descriptors();
  auto answer = start(io_, probe(port));
  drive(answer, 100ms);
  ASSERT_FALSE(answer.done());
  answer.cancel();
  // The clock is not advanced after the cancel, so the answer cannot come from the limit.
  drive(answer);
  ASSERT_TRUE(answer.done());
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(clock_.pending_timers(), 0u);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TcpProbeTest, PortZeroAnswersFalseWithoutAConnection) {
  const std::size_t before = open_descriptors();
  auto zero = start(io_, probe(0));
  // Used in place of `drive`: the answer has to be there without waiting for any socket event.
  run_until_idle(io_);
  ASSERT_TRUE(zero.done());
  EXPECT_FALSE(zero.get());
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace this_machine
