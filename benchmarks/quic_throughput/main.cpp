// Moves 1 GiB over one stream on loopback with this QUIC module, plain TCP and TLS 1.3 over
// TCP (GnuTLS), then measures handshakes per second and memory per idle connection. Each
// transfer's sender and receiver are two threads of this process; the CPU seconds per GiB
// printed are both together.
// Usage: bench_quic_throughput [MiB] [rounds]   (default 1024 MiB, 3 rounds; the ratio printed is
// the median of the rounds' ratios)

#include <gnutls/gnutls.h>

#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/arguments.hpp"
#include "bench_support/figures.hpp"
#include "bench_support/quic_setup.hpp"
#include "bench_support/stream_transfer.hpp"
#include "quic/quic.hpp"
#include "tls/credentials.hpp"

namespace {

using bench_support::Clock;
using bench_support::client_config;
using bench_support::connect_options;
using bench_support::identity;
using bench_support::mb_per_s;
using bench_support::median;
using bench_support::server_config;
using boost::asio::awaitable;
namespace ip = boost::asio::ip;

// The buffer size at both ends of the TCP and TLS transfers, and the most one loop pass offers for
// sending: 1 MiB.
constexpr std::size_t kChunk = 1 << 20;

// CPU seconds this process has spent, every thread (also those that have ended) together.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Joins whole seconds and microseconds, so 2 s and 500000 us give 2.5.
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // User and kernel time are added, because over loopback much of a transfer's work is done inside
  // system calls and user time alone would hide it.
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// A transfer's rate and the CPU seconds per GiB both its ends spent on it.
struct Measured {
  double mb_per_s = 0;
  double cpu_per_gib = 0;
};

// The rate comes from the transfer's own clock, while the CPU time is the difference around the
// whole call. Connecting, handshakes and thread start therefore count as CPU time even where the
// transfer leaves them out of its rate.
template <class Transfer>
Measured measured(std::uint64_t total, Transfer transfer) {
  const double before = process_cpu_seconds();
  const double rate = transfer(total);
  // Brings the CPU time to one GiB whatever the size moved: 512 MiB is 0.5, so 3 CPU seconds are
  // reported as 6 s/GiB.
  const double gib = static_cast<double>(total) / static_cast<double>(1ULL << 30);
  return {rate, (process_cpu_seconds() - before) / gib};
}

// --- QUIC ---

double quic_throughput(std::uint64_t total) {
  return mb_per_s(total, bench_support::move_stream_over_udp(total));
}

// --- plain TCP ---

double tcp_throughput(std::uint64_t total) {
  boost::asio::io_context ioc;
  // Port 0 lets the kernel pick a free port. The acceptor already listens once constructed, so the
  // connect below succeeds even if the server thread has not reached accept yet.
  ip::tcp::acceptor acc(ioc, {ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  // Written by the server thread and read here only after the join, which is what makes sharing it
  // without a lock correct.
  Clock::duration d{};
  std::thread server([&] {
    auto s = acc.accept();
    std::vector<char> buf(kChunk);
    std::uint64_t got = 0;
    // Starts once the connection is accepted and stops when the reader sees the end of the stream,
    // so the figure is the receiver's and covers the arrival of the last byte.
    auto start = Clock::now();
    boost::system::error_code ec;
    while (!ec) got += s.read_some(boost::asio::buffer(buf), ec);
    d = Clock::now() - start;
    // The loop ends on a normal end of stream and on a failure alike; the byte count tells them
    // apart.
    if (got != total) std::fprintf(stderr, "tcp: short read\n");
  });
  ip::tcp::socket c(ioc);
  c.connect({ip::make_address("127.0.0.1"), port});
  std::vector<char> buf(kChunk, 0x5a);
  // The last write is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB. The subtraction
  // cannot wrap, since the loop condition has just shown that sent is below total.
  for (std::uint64_t sent = 0; sent < total; sent += kChunk) {
    boost::asio::write(c, boost::asio::buffer(buf.data(), std::min<std::uint64_t>(kChunk, total - sent)));
  }
  // Gives the reader its end of stream. Without it the join below would wait forever, because this
  // socket stays open until the function returns.
  c.shutdown(ip::tcp::socket::shutdown_send);
  server.join();
  return mb_per_s(total, d);
}

// --- TLS 1.3 over TCP (GnuTLS), raw public keys as in QUIC ---

tls::Credentials rawpk_credentials(const quic::Identity& id) {
  // Builds the TLS credentials from a QUIC identity's secret key, so both protocols authenticate
  // with the same kind of key.
  auto cred = tls::Credentials::from_seed(id.secret_key);
  if (!cred) std::abort();
  return std::move(*cred);
}

// Removes every version, cipher, signature and certificate type of NORMAL and adds back one of
// each (raw keys for either side), so the negotiation has a single outcome in these and rounds
// stay comparable. The key exchange groups remain those of NORMAL.
constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// Sets up one end over a connected socket and returns once the handshake is done. The session
// borrows both the descriptor and the credentials, so they must outlive it; the caller releases it
// with gnutls_deinit.
gnutls_session_t tls_session(unsigned flags, gnutls_certificate_credentials_t cred, int fd) {
  gnutls_session_t s;
  // Without the raw key flag GnuTLS would not negotiate the raw public key types that the priority
  // string asks for.
  gnutls_init(&s, flags | GNUTLS_ENABLE_RAWPK);
  gnutls_priority_set_direct(s, kTlsPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_transport_set_int(s, fd);
  gnutls_handshake_set_timeout(s, GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);
  int rv;
  // A non-fatal result, such as an interrupted call, only means that the handshake has to be
  // called again; it continues where it stopped. The loop is left on success or on a fatal error.
  do rv = gnutls_handshake(s);
  while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
  if (rv < 0) {
    std::fprintf(stderr, "TLS handshake: %s\n", gnutls_strerror(rv));
    std::abort();
  }
  return s;
}

double tls_throughput(std::uint64_t total) {
  // Declared ahead of the thread and the sessions, which use them by handle until both ends are
  // finished.
  auto scred = rawpk_credentials(identity(1));
  auto ccred = rawpk_credentials(identity(2));
  boost::asio::io_context ioc;
  ip::tcp::acceptor acc(ioc, {ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  Clock::duration d{};
  std::thread server([&] {
    auto sock = acc.accept();
    // The two handshakes wait for each other's messages, so this one has to run on its own thread
    // while the client's runs below. The clock starts after it, which keeps the handshake out of
    // the rate.
    auto s = tls_session(GNUTLS_SERVER, scred.get(), sock.native_handle());
    std::vector<char> buf(kChunk);
    std::uint64_t got = 0;
    auto start = Clock::now();
    for (;;) {
      auto n = gnutls_record_recv(s, buf.data(), buf.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      // Zero is the peer's close notification, the normal end; a negative value here is a failure,
      // which shows as a short byte count.
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    d = Clock::now() - start;
    if (got != total) std::fprintf(stderr, "tls: short read\n");
    gnutls_deinit(s);
  });
  ip::tcp::socket c(ioc);
  c.connect({ip::make_address("127.0.0.1"), port});
  auto s = tls_session(GNUTLS_CLIENT, ccred.get(), c.native_handle());
  std::vector<char> buf(kChunk, 0x5a);
  for (std::uint64_t sent = 0; sent < total;) {
    // One call takes at most one TLS record, 16 KiB by default, however much is offered. That is
    // why the loop advances by the returned count: 1 MiB takes 64 calls.
    auto n = gnutls_record_send(s, buf.data(), std::min<std::uint64_t>(kChunk, total - sent));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) std::abort();
    sent += static_cast<std::uint64_t>(n);
  }
  // Sends the close notification that ends the server's loop. Only the writing side is closed,
  // because the server sends no notification back to wait for.
  gnutls_bye(s, GNUTLS_SHUT_WR);
  server.join();
  gnutls_deinit(s);
  return mb_per_s(total, d);
}

// --- handshakes and idle memory (both endpoints on one thread) ---

long rss_kib() {
  // The first two fields are total and resident size in pages; the total is read only to get past
  // it. With 4096-byte pages, 2560 resident pages are 10240 KiB.
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Many {
  double handshakes_per_s = 0;
  double kib_per_connection = 0;
};

// Opens the connections one after another between two endpoints and holds both ends of each in
// kept, since a connection dropped early would be missing from the memory figure. Everything runs
// on one thread, so the two coroutines share kept without a lock.
Many handshakes_and_memory(int count) {
  boost::asio::io_context ioc;
  auto server =
      quic::Endpoint::create(ioc.get_executor(), bench_support::bind_loopback(ioc.get_executor()), server_config())
          .value();
  auto client =
      quic::Endpoint::create(ioc.get_executor(), bench_support::bind_loopback(ioc.get_executor()), client_config())
          .value();
  auto addr = *server.local_address();
  std::vector<quic::Connection> kept;
  Many out;
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          // Runs beside the connecting loop, as a connect cannot complete until the server side
          // answers. Its count includes the warm-up connection.
          for (int i = 0; i < count; ++i) {
            auto in = co_await server.accept();
            if (!in) co_return;
            auto c = co_await in->accept();
            if (c) kept.push_back(std::move(c.value()));
          }
        },
        boost::asio::detached);
    // Warm up (first-use allocations), then measure.
    auto warm = co_await client.connect(addr, connect_options());
    // Stays open so that its memory is in both readings and cancels out.
    if (warm) kept.push_back(std::move(warm.value()));
    long before = rss_kib();
    auto start = Clock::now();
    for (int i = 1; i < count; ++i) {
      auto c = co_await client.connect(addr, connect_options());
      // The exception ends the coroutine, reaches the completion handler below and is thrown again
      // from this function.
      if (!c) throw std::runtime_error(c.error().to_string());
      kept.push_back(std::move(c.value()));
    }
    // Taken before the settling pause, which would otherwise add 200 ms to the handshake time.
    auto d = Clock::now() - start;
    boost::asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(200));  // let the last handshakes settle
    co_await t.async_wait(boost::asio::use_awaitable);
    // The growth is shared among both ends of the timed connections: for a count of 500 that is
    // 998 ends, so 49900 KiB more gives 50 KiB each.
    long after = rss_kib();
    out.handshakes_per_s = (count - 1) / std::chrono::duration<double>(d).count();
    // Both ends of every connection live in this process: per end.
    out.kib_per_connection = static_cast<double>(after - before) / (2.0 * (count - 1));
  };
  std::exception_ptr failure;
  // Stopping the context lets run_for return as soon as the measurement ends, instead of waiting
  // for work the endpoints still have pending.
  boost::asio::co_spawn(ioc, task(), [&](std::exception_ptr e) {
    failure = e;
    ioc.stop();
  });
  ioc.run_for(std::chrono::minutes(2));
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::uint64_t round_count = 3;
  if (!bench_support::read_positive_arguments(argc, argv, {{mib, std::uint64_t{1} << 20}, {round_count, 1000}},
                                              "usage: bench_quic_throughput [MiB] [rounds]   (defaults 1024 and 3)"))
    return 2;
  const int rounds = static_cast<int>(round_count);
  std::uint64_t total = mib << 20;
  std::printf("moving %llu MiB over one stream on loopback, %d rounds\n", static_cast<unsigned long long>(mib), rounds);
  // QUIC and TLS take turns, so each ratio compares figures taken under the same load.
  std::vector<double> quic, tcp, tls, ratio, quic_cpu, tcp_cpu, tls_cpu;
  for (int r = 1; r <= rounds; ++r) {
    const auto q = measured(total, quic_throughput);
    const auto p = measured(total, tcp_throughput);
    const auto t = measured(total, tls_throughput);
    quic.push_back(q.mb_per_s);
    tcp.push_back(p.mb_per_s);
    tls.push_back(t.mb_per_s);
    quic_cpu.push_back(q.cpu_per_gib);
    tcp_cpu.push_back(p.cpu_per_gib);
    tls_cpu.push_back(t.cpu_per_gib);
    // Kept per round because the median of ratios can differ from the ratio of medians. With QUIC
    // at 900, 1000, 1100 and TLS at 1000, 2000, 1000 the ratios are 0.9, 0.5 and 1.1, median 0.9,
    // while the medians alone would give 1.0.
    ratio.push_back(quic.back() / tls.back());
    std::printf("[round %d] QUIC (this module): %.1f MB/s\n", r, quic.back());
    std::printf("[round %d] TCP: %.1f MB/s\n", r, tcp.back());
    std::printf("[round %d] TLS 1.3 over TCP: %.1f MB/s\n", r, tls.back());
    std::printf("[round %d] QUIC / TLS-over-TCP: %.2f\n", r, ratio.back());
    std::printf("[round %d] QUIC cpu: %.2f s/GiB\n", r, quic_cpu.back());
    std::printf("[round %d] TCP cpu: %.2f s/GiB\n", r, tcp_cpu.back());
    std::printf("[round %d] TLS 1.3 over TCP cpu: %.2f s/GiB\n", r, tls_cpu.back());
  }
  std::printf("QUIC (this module) median: %.1f MB/s\n", median(quic));
  std::printf("TCP median: %.1f MB/s\n", median(tcp));
  std::printf("TLS 1.3 over TCP median: %.1f MB/s\n", median(tls));
  std::printf("QUIC cpu median: %.2f s/GiB\n", median(quic_cpu));
  std::printf("TCP cpu median: %.2f s/GiB\n", median(tcp_cpu));
  std::printf("TLS 1.3 over TCP cpu median: %.2f s/GiB\n", median(tls_cpu));
  std::printf("QUIC / TLS-over-TCP: %.2f\n", median(ratio));
  auto m = handshakes_and_memory(500);
  std::printf("handshakes: %.1f per second\n", m.handshakes_per_s);
  std::printf("idle connection memory: %.1f KiB\n", m.kib_per_connection);
  return 0;
}
