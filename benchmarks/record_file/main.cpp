// The discovery relay's record file on its own, damaged while its store runs: a store of 100
// records of about 1 KiB in a folder of its own, one byte of its file changed (as a failing disk
// or another program would), then updates of one record until that much has been appended, taken
// as a relay takes them (compactions not waited for; 10 ms apart on the store's clock, so that
// only growth brings a retry). Prints how large the file grew and where it ended, how much the
// store read meanwhile (rchar of /proc/self/io: the compactions' reads; nothing else here reads),
// how many times the file was written anew, and the files kept aside.
//
//   bench_record_file [MiB of updates]   (default 32)

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "beacon_test_records.hpp"
#include "bench_support/arguments.hpp"
#include "pellok_base/key.hpp"
#include "servers/beacon_store.hpp"

namespace {

using servers::test_records::record_of;
constexpr unsigned kRecords = 100;
// About 1 KiB a record: its DNS message padded with 900 bytes of TXT strings.
constexpr std::size_t kPad = 900;

std::uint64_t micros(runtime::WallTime t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// The bytes this process has read with read(2) and its kin.
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value)
    if (name == "rchar:") return value;
  return 0;
}

std::uint64_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

void figure(const char* label, double value, const char* unit, int decimals = 0) {
  std::printf("damaged record file %s: %.*f %s\n", label, decimals, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 32;
  if (!bench_support::read_positive_arguments(argc, argv, {{mib, 4096}},
                                              "usage: bench_record_file [MiB of updates]   (default 32)"))
    return 2;
  char pattern[] = "/tmp/bench-record-file-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = std::filesystem::path(pattern) / "records";
  const auto file = folder / "records";
  auto now = runtime::WallTime(std::chrono::seconds(1'700'000'000));
  std::vector<pellok_base::SecretKey> keys;
  for (unsigned n = 0; n < kRecords; ++n) keys.push_back(pellok_base::SecretKey::generate());
  {
    servers::BeaconStore store(folder, {}, now);
    for (const auto& key : keys) store.put(key.public_key(), record_of(key, micros(now), kPad), now);
    {
      std::fstream damage(file, std::ios::binary | std::ios::in | std::ios::out);
      damage.seekp(static_cast<std::streamoff>(size_of(file) / 2));
      damage.put('!');
    }
    const auto read_before = bytes_read();
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t appended = 0, largest = 0, written_anew = 0, updates = 0, last = size_of(file);
    while (appended < (mib << 20)) {
      now += std::chrono::milliseconds(10);
      const auto payload = record_of(keys[0], micros(now), kPad);
      if (store.put(keys[0].public_key(), payload, now).status != 204) return 1;
      appended += payload.size() + 50;
      ++updates;
      const auto size = size_of(file);
      if (size < last) ++written_anew;
      last = size;
      largest = std::max(largest, size);
    }
    store.finish_compaction();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    figure("updates", static_cast<double>(updates), "updates");
    figure("appended", static_cast<double>(appended) / (1 << 20), "MiB", 2);
    figure("largest file", static_cast<double>(largest) / (1 << 20), "MiB", 2);
    figure("file at the end", static_cast<double>(size_of(file)) / (1 << 20), "MiB", 2);
    figure("read by the store", static_cast<double>(bytes_read() - read_before) / (1 << 20), "MiB", 2);
    figure("times written anew", static_cast<double>(written_anew), "times");
    figure("time", took.count(), "s", 2);
  }
  std::uint64_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind("records.damaged-", 0) == 0) ++aside;
  figure("files kept aside", static_cast<double>(aside), "files");
  std::filesystem::remove_all(pattern);
  return 0;
}
