/*
 * Runs one measurement over a connected TCP socket: a one-byte mode tells the peer what to do,
 * then data flows and the elapsed steady-clock time becomes latency percentiles or a rate. The
 * ping-pongs and transfers take ownership of the descriptor and close it however they end, so each
 * needs a fresh connection. They share the bounded send and receive loops below, and a stall, a
 * socket error or a wrong echo or byte count gives an empty result instead of a figure.
 */
#include "measure.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_support/figures.hpp"
#include "loopback_port/loopback_port.hpp"

namespace bench_session {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStallMs = 30'000;

// The limit applies to each wait, so a transfer that keeps moving may take far longer in all. An
// error or hang-up also makes poll return 1; the send or recv that follows then reports it.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kStallMs) == 1;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    if (!wait_ready(fd, POLLOUT)) return false;
    const auto r = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (!wait_ready(fd, POLLIN)) return false;
    const auto r = ::recv(fd, out + got, n - got, 0);
    // Zero means the peer ended its stream, which is a failure here because the n bytes are not
    // complete.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Takes the values by copy, so sorting leaves the caller's order alone. The index is rounded down:
// for 5000 values p99 is 0.99 * 4999 = 4949.01, so index 4949. The values must not be empty, or
// size() - 1 wraps around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

}  // namespace

int connect_loopback(std::uint16_t port) {
  const int s = loopback_port::connect(port);
  if (s < 0) return -1;
  // Without this, Nagle's algorithm could hold back the second half of a split message until the
  // first is acknowledged, and that wait would count as latency.
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

namespace {

// 64-byte messages echoed one after another. With `split`, each is written in two halves 1 ms
// apart (the target then answers whole messages only) and timed from the second half.
std::optional<Latency> echo_rounds(int fd, int warmup, int rounds, bool split) {
  Closer closer{fd};
  const std::uint8_t mode = split ? 'm' : 'e';
  if (!send_all(fd, &mode, 1)) return std::nullopt;
  std::array<std::uint8_t, 64> message{};
  std::array<std::uint8_t, 64> back{};
  const std::size_t first = split ? 32 : 0;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < warmup + rounds; ++i) {
    // Neighbouring messages differ in this byte, so the comparison below catches an echo that
    // belongs to the round before.
    message[0] = static_cast<std::uint8_t>(i);
    if (split) {
      if (!send_all(fd, message.data(), first)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    if (!send_all(fd, message.data() + first, message.size() - first) || !read_exact(fd, back.data(), back.size())) {
      return std::nullopt;
    }
    const auto took = Clock::now() - start;
    if (back != message) return std::nullopt;
    if (i >= warmup) times.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  return Latency{percentile(times, 0.50), percentile(times, 0.99)};
}

}  // namespace

std::optional<Latency> ping_pong(int fd, int warmup, int rounds) { return echo_rounds(fd, warmup, rounds, false); }

std::optional<Latency> split_ping_pong(int fd, int warmup, int rounds) {
  return echo_rounds(fd, warmup, rounds, true);
}

std::optional<double> upload_gbits(int fd, std::uint64_t bytes) {
  Closer closer{fd};
  std::vector<std::uint8_t> chunk(1 << 16);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 13);
  const auto start = Clock::now();
  const std::uint8_t mode = 'u';
  if (!send_all(fd, &mode, 1)) return std::nullopt;
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (!send_all(fd, chunk.data(), n)) return std::nullopt;
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  // The end of output above tells the peer that the upload is complete; its answer is the byte
  // count it received, so the time covers delivery and not just filling local socket buffers.
  std::array<std::uint8_t, 8> answer{};
  if (!read_exact(fd, answer.data(), answer.size())) return std::nullopt;
  const auto took = Clock::now() - start;
  std::uint64_t count = 0;
  // The count arrives most significant byte first: 00 00 00 00 10 00 00 00 is 268435456, or 256
  // MiB.
  for (auto b : answer) count = (count << 8) | b;
  if (count != bytes) return std::nullopt;
  return bench_support::gbit_per_s(bytes, took);
}

std::optional<double> download_gbits(int fd, std::uint64_t bytes) {
  Closer closer{fd};
  std::array<std::uint8_t, 9> request{'d'};
  // Big-endian too: the shift runs from 56 down to 0, so for 256 MiB only request[5] is non-zero,
  // 0x10.
  for (int i = 0; i < 8; ++i) request[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(bytes >> (56 - 8 * i));
  const auto start = Clock::now();
  if (!send_all(fd, request.data(), request.size())) return std::nullopt;
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t got = 0;
  for (;;) {
    if (!wait_ready(fd, POLLIN)) return std::nullopt;
    const auto r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0) return std::nullopt;
    // The peer closing its side is the only normal way out; whether it sent too little or too much
    // is checked after the loop.
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  const auto took = Clock::now() - start;
  ::shutdown(fd, SHUT_WR);
  if (got != bytes) return std::nullopt;
  return bench_support::gbit_per_s(bytes, took);
}

}  // namespace bench_session
