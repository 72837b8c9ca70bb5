// The discovery relay writing its file anew at 100,000 keys: a store of that many records
// (written before the relay starts, in the format every version reads: format 1), updates of
// about 1 KiB from several clients until the file has nearly doubled, then updates timed one by
// one until it has been written anew (its name points to another file) and a little after,
// while another client looks a record up again and again; once with one update at a time, once
// with 16 in flight. The slowest update and look-up of that stretch (when the relay writes the
// file on the thread that answers, the update that writes it), and their medians; the relay's
// resident set before and at its highest meanwhile.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pellok/beacon_relay_client.hpp"
#include "record_clients.hpp"
#include "runtime/task.hpp"
#include "scenarios.hpp"

namespace bench_server_bounds {

namespace {

struct Sizes {
  std::uint64_t keys = 100'000;
  std::uint64_t updated = 256;  // the keys whose records are updated
};

Sizes sizes_for(const Setup& setup) {
  if (!setup.quick) return {};
  return {20'000, 256};
}

ino_t inode_of(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The records file of a store in format 1: "KRBEACON" and 1, then for each record its payload's
// length (2 bytes), its key, when it was stored (8 bytes, seconds) and the payload: the packet
// without its key, as a host PUTs it.
void write_store(const std::filesystem::path& folder, const std::vector<pellok_base::SecretKey>& keys) {
  std::filesystem::create_directories(folder);
  std::vector<std::uint8_t> file{'K', 'R', 'B', 'E', 'A', 'C', 'O', 'N', 1};
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto packet = host_packet(keys[i], i);
    const auto& bytes = packet.bytes();
    put_be(file, bytes.size() - 32, 2);
    file.insert(file.end(), bytes.begin(), bytes.begin() + 32);
    put_be(file, static_cast<std::uint64_t>(now), 8);
    file.insert(file.end(), bytes.begin() + 32, bytes.end());
  }
  std::ofstream out(folder / "records", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

struct Stretch {
  std::vector<double> puts;  // ms
  std::vector<double> gets;  // ms
  bool written_anew = false;
  std::uint64_t puts_before = 0;  // updates that ended before the file was seen written anew
};

// Updates of the first `updated` keys' records from `threads` clients with `in_flight` each, one
// look-up client beside them, until the file has been written anew and every update client has
// made 20 more (at most 60 s or 30,000 updates).
Stretch timed_stretch(const Setup& setup, std::uint16_t port, const std::filesystem::path& file,
                      const std::vector<pellok_base::SecretKey>& keys, std::uint64_t updated,
                      std::size_t threads, int in_flight, std::atomic<std::uint64_t>& next) {
  Stretch out;
  std::mutex mutex;
  const auto before = inode_of(file);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> after{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto looked_up = keys[updated].public_key();
  run_on_threads(threads + 1, [&](std::size_t t) -> runtime::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const pellok::BeaconRelayClient client(ex, discovery_url(port), setup.tls,
                                           pellok_dns::DnsResolver::create(), std::nullopt);
    if (t == threads) {
      while (!stop) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto found = co_await client.resolve(looked_up);
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const std::lock_guard lock(mutex);
        if (found) out.gets.push_back(ms);
      }
      co_return;
    }
    auto worker = [&]() -> runtime::Awaitable<void> {
      while (!stop) {
        const auto n = next++;
        const auto packet = large_packet(keys[n % updated], n);
        const auto t0 = std::chrono::steady_clock::now();
        const auto stored = co_await client.publish(packet);
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        {
          const std::lock_guard lock(mutex);
          if (stored) out.puts.push_back(ms);
          if (!out.written_anew && inode_of(file) != before) {
            out.written_anew = true;
            out.puts_before = out.puts.size();
          }
          if (out.written_anew) ++after;
        }
        if (after > 20 * threads * static_cast<std::uint64_t>(in_flight) || ++done > 30'000 ||
            std::chrono::steady_clock::now() > until) {
          stop = true;
        }
      }
    };
    std::vector<runtime::Task<void>> workers;
    for (int w = 0; w < in_flight; ++w) workers.push_back(runtime::spawn<void>(ex, worker()));
    for (auto& w : workers) co_await w.join();
  });
  return out;
}

// Updates until the file is within 256 KiB of `size`.
void grow_to(const Setup& setup, std::uint16_t port, const std::filesystem::path& file,
             const std::vector<pellok_base::SecretKey>& keys, std::uint64_t updated, std::uint64_t size,
             std::atomic<std::uint64_t>& next) {
  for (int i = 0; i < 1000 && file_bytes(file) + 256 * 1024 < size; ++i) {
    const auto chunk = (size - 256 * 1024 - file_bytes(file)) / 1100 + 1;
    const auto from = next.fetch_add(chunk);
    store_many(
        setup, port, chunk,
        [&](std::uint64_t n) { return large_packet(keys[(from + n) % updated], from + n); }, 3, 8);
  }
}

void print(const std::string& what, const Stretch& stretch) {
  outcome("compaction " + what + " written anew", stretch.written_anew ? "yes" : "no");
  figure("compaction " + what + " updates", static_cast<double>(stretch.puts.size()), "updates", 0);
  figure("compaction " + what + " slowest update", percentile(stretch.puts, 100), "ms", 1);
  figure("compaction " + what + " update p50", percentile(stretch.puts, 50), "ms", 1);
  figure("compaction " + what + " look-ups", static_cast<double>(stretch.gets.size()), "look-ups", 0);
  figure("compaction " + what + " slowest look-up", percentile(stretch.gets, 100), "ms", 1);
  figure("compaction " + what + " look-up p50", percentile(stretch.gets, 50), "ms", 1);
}

}  // namespace

void compaction(const Setup& setup) {
  const auto sizes = sizes_for(setup);
  std::vector<pellok_base::SecretKey> keys;
  for (std::uint64_t i = 0; i < sizes.keys; ++i) keys.push_back(pellok_base::SecretKey::generate());
  // Where start_discovery keeps the records of a relay named "compaction".
  const auto store = setup.dir / "compaction-store";
  write_store(store, keys);
  auto discovery = start_discovery(setup, "compaction", true);
  // The relay may take connections before it has taken its records back (and written its file
  // anew once): that is said at the end of its start.
  for (int i = 0; i < 6000 && discovery.process->error_lines_with(" records taken back from ") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto file = store / "records";
  const auto start_size = file_bytes(file);
  figure("compaction keys", static_cast<double>(sizes.keys), "keys", 0);
  figure("compaction file at start", static_cast<double>(start_size) / 1e6, "MB", 2);
  std::atomic<std::uint64_t> next{0};
  for (const auto& [what, threads, in_flight] :
       {std::tuple<std::string, std::size_t, int>{"alone", 1, 1}, {"16 in flight", 4, 4}}) {
    grow_to(setup, discovery.port, file, keys, sizes.updated, 2 * start_size, next);
    figure("compaction " + what + " file before", static_cast<double>(file_bytes(file)) / 1e6, "MB", 2);
    figure("compaction " + what + " rss before", discovery.process->rss_mb(), "MB");
    std::optional<PeakRss> peak;
    peak.emplace(discovery.process->pid());
    const auto stretch =
        timed_stretch(setup, discovery.port, file, keys, sizes.updated, threads, in_flight, next);
    figure("compaction " + what + " peak rss", peak->peak_mb(), "MB");
    peak.reset();
    print(what, stretch);
  }
  discovery.process->stop();
}

}  // namespace bench_server_bounds
