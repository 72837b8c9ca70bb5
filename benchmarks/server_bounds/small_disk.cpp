// The discovery relay's store on a small disk that its records fill: a tmpfs of 3.9 MB, mounted
// for the run in a mount namespace of the benchmark's own (which takes root), with the records
// of 5,200 keys, a file of about 1.4 MB that cannot be written anew in what is left once it has
// grown to twice that. Updates from several clients grow it there; then updates from one client,
// one at a time: the bytes the relay writes for each (to the disk, its sockets and its log), how
// long each takes, and the lines it writes about the file.

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench_support/process_readings.hpp"
#include "pellok/beacon_relay_client.hpp"
#include "record_clients.hpp"
#include "runtime/task.hpp"
#include "scenarios.hpp"

namespace bench_server_bounds {

namespace {

constexpr std::uint64_t kKeys = 5'200;
constexpr const char* kDiskSize = "size=3900k,mode=0700";

// The tmpfs, unmounted as this goes.
struct Mounted {
  std::filesystem::path at;
  ~Mounted() { ::umount2(at.c_str(), MNT_DETACH); }
};

}  // namespace

void small_disk(const Setup& setup) {
  const std::uint64_t measured = setup.quick ? 100 : 300;
  // Where start_discovery keeps the records of a relay named "small-disk".
  const auto store = setup.dir / "small-disk-store";
  std::filesystem::create_directories(store);
  if (::geteuid() != 0) {
    outcome("small-disk", "skipped: mounting a tmpfs takes root");
    return;
  }
  // A mount namespace of this thread's own (and of the relay it starts), so that nothing outlives the run.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", store.c_str(), "tmpfs", 0, kDiskSize) != 0) {
    outcome("small-disk", std::string("skipped: cannot mount a tmpfs: ") + std::strerror(errno));
    return;
  }
  const Mounted mounted{store};
  struct statvfs disk {};
  ::statvfs(store.c_str(), &disk);
  figure("small-disk size", static_cast<double>(disk.f_blocks) * static_cast<double>(disk.f_frsize) / 1e6,
         "MB", 2);

  auto discovery = start_discovery(setup, "small-disk", true);
  auto& server = *discovery.process;
  const auto file = store / "records";
  std::vector<pellok_base::SecretKey> keys;
  for (std::uint64_t i = 0; i < kKeys; ++i) keys.push_back(pellok_base::SecretKey::generate());
  const auto added =
      store_many(setup, discovery.port, kKeys, [&](std::uint64_t i) { return host_packet(keys[i], i); });
  figure("small-disk keys stored", static_cast<double>(added.stored), "keys", 0);
  const auto first_size = file_bytes(file);
  figure("small-disk file after the keys", static_cast<double>(first_size) / 1e6, "MB", 3);

  // Updates (each key's a whole round apart, so in order) until the file is past twice that.
  std::uint64_t updates = 0;
  const auto full = 2 * first_size + 64 * 1024;
  for (int i = 0; i < 100 && file_bytes(file) < full; ++i) {
    const auto chunk = std::max<std::uint64_t>(50, (full - file_bytes(file)) / 300);
    store_many(setup, discovery.port, chunk,
               [&](std::uint64_t n) { return host_packet(keys[(updates + n) % kKeys], updates + n); });
    updates += chunk;
  }
  figure("small-disk updates before it is full", static_cast<double>(updates), "updates", 0);
  figure("small-disk file when it is full", static_cast<double>(file_bytes(file)) / 1e6, "MB", 3);

  // Then one at a time.
  const auto lines0 = server.log_lines();
  const auto written0 = bench_support::bytes_written(server.pid()).value_or(0);
  std::vector<double> ms;
  Stored timed;
  boost::asio::io_context io;
  const pellok::BeaconRelayClient client(io.get_executor(), discovery_url(discovery.port), setup.tls,
                                         pellok_dns::DnsResolver::create(), std::nullopt);
  auto one_at_a_time = [&]() -> runtime::Awaitable<void> {
    for (std::uint64_t i = 0; i < measured; ++i) {
      const auto n = updates + i;
      const auto packet = host_packet(keys[n % kKeys], n);
      const auto t0 = std::chrono::steady_clock::now();
      const auto done = co_await client.publish(packet);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (done) {
        ++timed.stored;
      } else if (++timed.refused == 1) {
        timed.first_refusal = done.error().to_string();
      }
    }
  };
  run(io, one_at_a_time());
  const auto written = bench_support::bytes_written(server.pid()).value_or(0) - written0;
  figure("small-disk bytes written per update once full",
         static_cast<double>(written) / static_cast<double>(measured) / 1024, "KiB", 2);
  figure("small-disk update p50 once full", percentile(ms, 50), "ms", 2);
  figure("small-disk update p90 once full", percentile(ms, 90), "ms", 2);
  figure("small-disk updates stored once full", static_cast<double>(timed.stored), "updates", 0);
  figure("small-disk updates refused once full", static_cast<double>(timed.refused), "updates", 0);
  if (!timed.first_refusal.empty()) outcome("small-disk first refusal", timed.first_refusal);
  figure("small-disk log lines during them", static_cast<double>(server.log_lines() - lines0), "lines", 0);
  figure("small-disk lines saying the file cannot be written anew",
         static_cast<double>(server.error_lines_with(" anew: ")), "lines", 0);
  figure("small-disk file at the end", static_cast<double>(file_bytes(file)) / 1e6, "MB", 3);
  server.stop();
}

}  // namespace bench_server_bounds
