// The target service: one thread per connection. Its first byte chooses what it does:
//   'e'  echo everything until the end of input;
//   'm'  echo 64-byte messages, each once it has all of it, until the end of input;
//   'u'  read and drop everything until the end of input, then answer the count (8 bytes, BE);
//   'd'  then an 8-byte BE count: send that many bytes, then end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>
#include <vector>

#include "roles.hpp"

namespace bench_session {
namespace {

bool read_exact(int s, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(s, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void serve_one(int s) {
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint8_t mode = 0;
  if (read_exact(s, &mode, 1)) {
    if (mode == 'e') {
      for (;;) {
        const auto n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0 || !send_all(s, buf.data(), static_cast<std::size_t>(n))) break;
      }
    } else if (mode == 'm') {
      while (read_exact(s, buf.data(), 64) && send_all(s, buf.data(), 64)) {
      }
    } else if (mode == 'u') {
      std::uint64_t count = 0;
      for (;;) {
        const auto n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        count += static_cast<std::uint64_t>(n);
      }
      std::array<std::uint8_t, 8> answer{};
      for (int i = 0; i < 8; ++i) answer[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
      send_all(s, answer.data(), answer.size());
    } else if (mode == 'd') {
      std::array<std::uint8_t, 8> size{};
      if (read_exact(s, size.data(), size.size())) {
        std::uint64_t left = 0;
        for (auto b : size) left = (left << 8) | b;
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7);
        while (left > 0) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
          if (!send_all(s, buf.data(), n)) break;
          left -= n;
        }
      }
    }
  }
  ::shutdown(s, SHUT_WR);
  // Wait for the other end to finish too, so that nothing sent is cut off by a reset.
  for (int round = 0; round < 1000; ++round) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) break;
    if (::recv(s, buf.data(), buf.size(), 0) <= 0) break;
  }
  ::close(s);
}

}  // namespace

bool send_all(int s, const std::uint8_t* data, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    const auto r = ::send(s, data + off, n - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

int run_target() {
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::printf("error cannot listen\n");
    return 1;
  }
  std::printf("ready port=%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    std::array<pollfd, 2> p{pollfd{listener, POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p[1].revents != 0) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) return 0;  // the benchmark has finished
    }
    if (p[0].revents & POLLIN) {
      const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) std::thread(serve_one, s).detach();
    }
  }
}

}  // namespace bench_session
