// Messages per second through the runtime kit's bounded channel beside a plain Boost.Asio
// channel, in the same run: single producer on one thread, and several producers on a pool with
// the consumer on its own thread.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/arguments.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Both kinds of channel get this same bound, so in either one a sender has to wait once 128
// messages are queued.
constexpr std::size_t kCapacity = 128;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- single producer, single consumer, one thread ----

double kit_single(long n) {
  asio::io_context io;
  auto [tx, rx] = runtime::channel<long>(kCapacity);
  long sum = 0;
  // The clock starts once the io_context and the channel exist, so their set-up is left out while
  // spawning the coroutines is counted.
  const auto t0 = Clock::now();
  auto producer =
      runtime::spawn(io.get_executor(), [](runtime::Sender<long> s, long count) -> asio::awaitable<void> {
        for (long i = 0; i < count; ++i) co_await s.send(i);
      }(std::move(tx), n));
  // The pointers to rx and sum stay valid because io.run() below returns only when both coroutines
  // have ended. There is no end marker: the loop stops when recv() gives an empty value, after the
  // producer, which took over the only sender, is done.
  auto consumer =
      runtime::spawn(io.get_executor(), [](runtime::Receiver<long>* r, long* total) -> asio::awaitable<void> {
        while (auto v = co_await r->recv()) *total += *v;
      }(&rx, &sum));
  io.run();
  const double s = seconds_since(t0);
  // The values sent are 0 to n - 1, so their sum is known: n = 4 gives 0 + 1 + 2 + 3 = 4 * 3 / 2 =
  // 6. A mismatch is only printed; the rate is still returned.
  if (sum != n * (n - 1) / 2) std::fprintf(stderr, "kit single: wrong sum\n");
  return n / s;
}

double asio_single(long n) {
  asio::io_context io;
  using Channel = asio::experimental::channel<void(boost::system::error_code, long)>;
  Channel ch(io, kCapacity);
  long sum = 0;
  const auto t0 = Clock::now();
  asio::co_spawn(
      io,
      [](Channel* c, long count) -> asio::awaitable<void> {
        for (long i = 0; i < count; ++i)
          co_await c->async_send(boost::system::error_code{}, i, asio::use_awaitable);
        // Real values start at 0, so -1 cannot be taken for one, and being sent last it arrives
        // behind all of them.
        co_await c->async_send(boost::system::error_code{}, -1, asio::use_awaitable);  // end marker
      }(&ch, n),
      asio::detached);
  asio::co_spawn(
      io,
      [](Channel* c, long* total) -> asio::awaitable<void> {
        for (;;) {
          // as_tuple hands a failed receive back in ec instead of throwing, so an error ends the
          // loop the same way as the marker.
          auto [ec, v] = co_await c->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec || v < 0) break;
          *total += v;
        }
      }(&ch, &sum),
      asio::detached);
  io.run();
  const double s = seconds_since(t0);
  if (sum != n * (n - 1) / 2) std::fprintf(stderr, "asio single: wrong sum\n");
  return n / s;
}

// ---- several producers on a pool, consumer on its own thread ----

double kit_multi(int producers, long per) {
  asio::thread_pool pool(static_cast<std::size_t>(producers));
  asio::io_context consumer_io;
  auto [tx, rx] = runtime::channel<long>(kCapacity);
  long sum = 0;
  const auto t0 = Clock::now();
  // This coroutine makes no progress until consumer_io.run() below, on the calling thread. The
  // pool's producers may start earlier and fill the channel meanwhile.
  auto consumer = runtime::spawn(consumer_io.get_executor(),
                                 [](runtime::Receiver<long>* r, long* total) -> asio::awaitable<void> {
                                   while (auto v = co_await r->recv()) *total += *v;
                                 }(&rx, &sum));
  std::vector<runtime::Task<void>> tasks;
  for (int p = 0; p < producers; ++p) {
    tasks.push_back(
        runtime::spawn(pool.get_executor(), [](runtime::Sender<long> s, long count) -> asio::awaitable<void> {
          for (long i = 0; i < count; ++i) co_await s.send(i);
        }(tx, per)));
  }
  // Gives up the sender kept here after each producer got its copy. If it stayed, the channel
  // would still have a sender once the producers ended, recv() would keep waiting and
  // consumer_io.run() would not return.
  tx = runtime::Sender<long>();
  consumer_io.run();
  const double s = seconds_since(t0);
  // Joined after the time is taken, so winding down the pool is not measured.
  pool.join();
  for (auto& t : tasks) t.detach();
  if (sum != producers * (per * (per - 1) / 2)) std::fprintf(stderr, "kit multi: wrong sum\n");
  // Counts what was really sent, as main divides with truncation: 2,000,003 messages among 4
  // producers are 500,000 each, 2,000,000 in all.
  return producers * per / s;
}

double asio_multi(int producers, long per) {
  asio::thread_pool pool(static_cast<std::size_t>(producers));
  asio::io_context consumer_io;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, long)>;
  // Pool threads send while the calling thread receives, which the plain channel of asio_single
  // does not allow without outside locking.
  Channel ch(consumer_io, kCapacity);
  long sum = 0;
  const auto t0 = Clock::now();
  asio::co_spawn(
      consumer_io,
      [](Channel* c, long* total, int live) -> asio::awaitable<void> {
        // Markers arrive mixed with other producers' values, so only the last one may end the
        // loop: with 4 producers, the fourth -1.
        while (live > 0) {
          auto [ec, v] = co_await c->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          if (v < 0) {
            --live;  // one producer's end marker
          } else {
            *total += v;
          }
        }
      }(&ch, &sum, producers),
      asio::detached);
  for (int p = 0; p < producers; ++p) {
    asio::co_spawn(
        asio::make_strand(pool),
        [](Channel* c, long count) -> asio::awaitable<void> {
          for (long i = 0; i < count; ++i)
            co_await c->async_send(boost::system::error_code{}, i, asio::use_awaitable);
          co_await c->async_send(boost::system::error_code{}, -1, asio::use_awaitable);
        }(&ch, per),
        asio::detached);
  }
  consumer_io.run();
  const double s = seconds_since(t0);
  // The producers hold a pointer to ch, so they must have ended before it goes out of scope.
  pool.join();
  if (sum != producers * (per * (per - 1) / 2)) std::fprintf(stderr, "asio multi: wrong sum\n");
  return producers * per / s;
}

template <class F>
double best_of(int runs, F f) {
  // Keeps the highest rate, so a run slowed by other load on the machine does not count.
  double best = 0;
  for (int i = 0; i < runs; ++i) best = std::max(best, f());
  return best;
}

void report(const char* what, double kit, double plain) {
  // Cost per message of the kit relative to the plain channel (target: at most 1.5).
  std::printf("%s kit: %.0f msg/s\n", what, kit);
  std::printf("%s plain asio: %.0f msg/s\n", what, plain);
  // Cost is the inverse of rate, hence plain over kit: 12 million msg/s plain and 8 million for
  // the kit give 1.50.
  std::printf("%s kit / plain asio cost: %.2f\n", what, plain / kit);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t messages = 2'000'000;
  if (!bench_support::read_positive_arguments(argc, argv, {{messages, 1'000'000'000}},
                                              "usage: bench_runtime_channel [messages per run]   (default 2000000)"))
    return 2;
  // At 1,000,000,000 messages the product in the sum check is about 10^18, which still fits a
  // 64-bit long.
  const long n = static_cast<long>(messages);
  const int producers = 4;
  const int runs = 3;
  std::printf("bounded channel capacity: %zu messages\nmessages per run: %ld\nruns (best kept): %d\n", kCapacity, n, runs);
  report("single producer", best_of(runs, [&] { return kit_single(n); }),
         best_of(runs, [&] { return asio_single(n); }));
  report("4 producers",
         best_of(runs, [&] { return kit_multi(producers, n / producers); }),
         best_of(runs, [&] { return asio_multi(producers, n / producers); }));
  return 0;
}
