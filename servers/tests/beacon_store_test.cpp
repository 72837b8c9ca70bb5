// What the discovery relay keeps: the newest record of each key that verifies, a bound on the
// keys that refuses new ones and never drops a kept one for them, records nobody refreshed
// dropped, and a folder whose one file holds each record in about its own bytes and gives the
// records back after a restart; that one store at a time keeps a folder; and that the file is
// written anew beside the records' traffic, a failure to do so (an exception too) said once and
// not tried again at every record, a file damaged meanwhile kept aside and written anew from the
// records held, each rename made lasting by syncing the folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "beacon_test_records.hpp"
#include "diagnostics/log.hpp"
#include "encoding/text.hpp"
#include "file_calls.hpp"
#include "servers/beacon_store.hpp"
#include "servers/record_file.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;
using test_records::Bytes;
using test_records::key_number;
using test_records::record_of;

// The wall time of the tests, and timestamps near it.
const runtime::WallTime kNow{std::chrono::seconds(1'700'000'000)};
std::uint64_t micros(runtime::WallTime t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

TEST(BeaconStore, KeepsTheNewestRecordOfEachKeyThatVerifies) {
  BeaconStore store(std::nullopt, {}, kNow);
  const auto key = key_number(1);
  const auto other = key_number(2);
  const auto ts = micros(kNow);
  // A record signed well but whose message is no DNS.
  auto not_dns = record_of(key, ts + 10);
  not_dns.push_back(0xff);
  {
    const auto signature = key.sign(pellok_dns::signed_message(ts + 10, std::span(not_dns).subspan(72)));
    std::copy(signature.begin(), signature.end(), not_dns.begin());
  }
  const struct {
    const char* what;
    Bytes payload;
    unsigned status;
    const char* why;
  } cases[] = {
      {"the first", record_of(key, ts), 204, ""},
      {"the same again", record_of(key, ts), 409, "it is not newer than the record kept"},
      {"an older one", record_of(key, ts - 1), 409, "it is not newer than the record kept"},
      {"a newer one", record_of(key, ts + 1), 204, ""},
      {"another key's", record_of(other, ts + 2), 400, "its signature does not verify"},
      {"an hour ahead", record_of(key, ts + 3'600'000'000ULL), 204, ""},
      {"more than an hour ahead", record_of(key, ts + 3'600'000'001ULL), 400,
       "its time is more than an hour ahead of this server's clock"},
      {"one that is no DNS", not_dns, 400, "its DNS message does not read"},
      {"too short", Bytes(71, 0), 413, "its 71 bytes are not 72 to 1072"},
      {"too long", record_of(key, ts + 3'600'000'000ULL + 5, 1100), 413, "are not 72 to 1072"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto put = store.put(key.public_key(), c.payload, kNow);
    EXPECT_EQ(put.status, c.status);
    EXPECT_NE(put.why.find(c.why), std::string::npos) << put.why;
    EXPECT_EQ(put.why.empty(), c.status == 204);
  }
  EXPECT_EQ(store.get(key.public_key()), record_of(key, ts + 3'600'000'000ULL));
  EXPECT_EQ(store.get(other.public_key()), std::nullopt);
  EXPECT_EQ(store.size(), 1u);
}

TEST(BeaconStore, SaysWhetherARecordIsNewOrReplacesOne) {
  BeaconStore store(std::nullopt, {}, kNow);
  const auto key = key_number(1);
  const auto first = store.put(key.public_key(), record_of(key, micros(kNow)), kNow);
  EXPECT_TRUE(first.new_key);
  EXPECT_EQ(first.replaced_after, std::nullopt);
  const auto later = kNow + 5min;
  const auto second = store.put(key.public_key(), record_of(key, micros(later)), later);
  EXPECT_FALSE(second.new_key);
  EXPECT_EQ(second.replaced_after, std::chrono::seconds(300));
}

TEST(BeaconStore, AFullStoreRefusesNewKeysAndKeepsEveryRecordItHas) {
  BeaconStore store(std::nullopt, {.max_keys = 3, .keep = 1h}, kNow);
  for (unsigned n = 1; n <= 3; ++n) {
    ASSERT_EQ(store.put(key_number(n).public_key(), record_of(key_number(n), micros(kNow)), kNow).status, 204u);
  }
  const auto fourth = key_number(4);
  const auto refused = store.put(fourth.public_key(), record_of(fourth, micros(kNow)), kNow);
  EXPECT_EQ(refused.status, 507u);
  EXPECT_EQ(refused.why, "the store is full (3 keys)");
  // The keys it has are refreshed as ever, and none gave way.
  const auto later = kNow + 40min;
  EXPECT_EQ(store.put(key_number(1).public_key(), record_of(key_number(1), micros(later)), later).status, 204u);
  for (unsigned n = 1; n <= 3; ++n) EXPECT_TRUE(store.get(key_number(n).public_key()));
  EXPECT_EQ(store.put(fourth.public_key(), record_of(fourth, micros(later)), later).status, 507u);
  // Once records 2 and 3 have gone unrefreshed for the hour, the new key finds room.
  const auto past = kNow + 1h + 1s;
  EXPECT_EQ(store.put(fourth.public_key(), record_of(fourth, micros(past)), past).status, 204u);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.get(key_number(1).public_key()));
  EXPECT_FALSE(store.get(key_number(2).public_key()));
}

TEST(BeaconStore, RecordsNobodyRefreshedAreDropped) {
  BeaconStore store(std::nullopt, {.max_keys = 100, .keep = 168h}, kNow);
  const auto a = key_number(1);
  const auto b = key_number(2);
  ASSERT_EQ(store.put(a.public_key(), record_of(a, micros(kNow)), kNow).status, 204u);
  ASSERT_EQ(store.put(b.public_key(), record_of(b, micros(kNow + 1h)), kNow + 1h).status, 204u);
  EXPECT_EQ(store.drop_unrefreshed(kNow + 168h), 0u);
  EXPECT_EQ(store.drop_unrefreshed(kNow + 168h + 1s), 1u);
  EXPECT_FALSE(store.get(a.public_key()));
  EXPECT_TRUE(store.get(b.public_key()));
  EXPECT_EQ(store.drop_unrefreshed(kNow + 169h + 1s), 1u);
  EXPECT_EQ(store.size(), 0u);
}

std::uint64_t size_on_disk(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(BeaconStore, AFolderGivesTheRecordsBackAfterARestart) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  {
    BeaconStore store(folder, {.max_keys = 10, .keep = 2h}, kNow);
    for (unsigned n = 1; n <= 4; ++n) {
      const auto when = kNow + std::chrono::minutes(10 * n);
      ASSERT_EQ(store.put(key_number(n).public_key(), record_of(key_number(n), micros(when)), when).status, 204u);
    }
    // Refreshed, then dropped: the file says so.
    const auto later = kNow + 50min;
    ASSERT_EQ(store.put(key_number(1).public_key(), record_of(key_number(1), micros(later), 40), later).status, 204u);
    EXPECT_EQ(store.drop_unrefreshed(kNow + 2h + 25min), 1u);  // the record of key 2, stored at 20 min
  }
  {
    BeaconStore again(folder, {.max_keys = 10, .keep = 2h}, kNow + 2h + 25min);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(again.get(key_number(1).public_key()), record_of(key_number(1), micros(kNow + 50min), 40));
    EXPECT_FALSE(again.get(key_number(2).public_key()));
    EXPECT_EQ(again.get(key_number(4).public_key()), record_of(key_number(4), micros(kNow + 40min)));
  }
  {
    // Later still: what nobody refreshed in the meantime is not taken back.
    BeaconStore later(folder, {.max_keys = 10, .keep = 2h}, kNow + 2h + 35min);
    EXPECT_EQ(later.size(), 2u);  // keys 1 (stored at 50 min) and 4 (at 40 min), not 3 (at 30)
  }
  {
    // A store made smaller keeps the records refreshed last.
    BeaconStore smaller(folder, {.max_keys = 1, .keep = 2h}, kNow + 2h + 35min);
    EXPECT_EQ(smaller.size(), 1u);
    EXPECT_TRUE(smaller.get(key_number(1).public_key()));
  }
  // Private, as the keys' owners' records are theirs to show.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "records").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BeaconStore, AnEntryCutShortByACrashIsLeftOut) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  {
    BeaconStore store(folder, {}, kNow);
    ASSERT_EQ(store.put(key_number(1).public_key(), record_of(key_number(1), micros(kNow)), kNow).status, 204u);
    ASSERT_EQ(store.put(key_number(2).public_key(), record_of(key_number(2), micros(kNow)), kNow).status, 204u);
  }
  const auto path = folder / "records";
  std::filesystem::resize_file(path, size_on_disk(path) - 10);
  BeaconStore again(folder, {}, kNow);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_TRUE(again.get(key_number(1).public_key()));
  // And what comes after is read as ever (the file was written anew without the cut entry).
  ASSERT_EQ(again.put(key_number(3).public_key(), record_of(key_number(3), micros(kNow)), kNow).status, 204u);
  EXPECT_EQ(RecordFile::read(folder).size(), 2u);
}

TEST(BeaconStore, AKeyTakesAboutItsRecordsBytesOnDiskAndUpdatesDoNotPileUp) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  BeaconStore store(folder, {}, kNow);
  constexpr unsigned kKeys = 200;
  std::uint64_t payloads = 0;
  for (unsigned n = 0; n < kKeys; ++n) {
    const auto payload = record_of(key_number(n), micros(kNow), 100);
    payloads += payload.size();
    ASSERT_EQ(store.put(key_number(n).public_key(), payload, kNow).status, 204u);
  }
  // A key's entry adds its key, its time, its length and its checksum: 50 bytes.
  EXPECT_LE(size_on_disk(folder / "records"), payloads + kKeys * 50 + 16);
  // A thousand updates of one record of about 1 KiB: the file is written anew once it holds
  // more than twice what the records need (past 1 MiB), not grown by each. (Each compaction is
  // waited for: what comes while one is written makes the file larger for that while.)
  const auto key = key_number(kKeys + 1);
  std::uint64_t largest = 0;
  for (unsigned i = 0; i < 1500; ++i) {
    const auto when = kNow + std::chrono::seconds(i);
    ASSERT_EQ(store.put(key.public_key(), record_of(key, micros(when), 900), when).status, 204u);
    store.finish_compaction();
    largest = std::max(largest, size_on_disk(folder / "records"));
  }
  EXPECT_LE(largest, (1u << 20) + 2'000u);
  EXPECT_EQ(RecordFile::read(folder).size(), kKeys + 1);
  EXPECT_EQ(RecordFile::read(folder).at(key.public_key().bytes()).payload,
            record_of(key, micros(kNow + std::chrono::seconds(1499)), 900));
}

// What a restart leaves out no longer counts towards what the kept records need: the file is
// still written anew as it grows, however much was left out.
TEST(BeaconStore, AfterARestartThatLeftRecordsOutTheFileIsStillKeptSmall) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  const auto key = key_number(1);
  {
    BeaconStore store(folder, {.max_keys = 10, .keep = 1h}, kNow);
    for (unsigned n = 2; n <= 5; ++n) {
      ASSERT_EQ(store.put(key_number(n).public_key(), record_of(key_number(n), micros(kNow), 900), kNow).status, 204u);
    }
    const auto later = kNow + 2h;
    ASSERT_EQ(store.put(key.public_key(), record_of(key, micros(later)), later).status, 204u);
  }
  const auto start = kNow + 2h;
  BeaconStore again(folder, {.max_keys = 10, .keep = 1h}, start);
  ASSERT_EQ(again.size(), 1u);
  std::uint64_t largest = 0;
  for (unsigned i = 1; i <= 1500; ++i) {
    const auto when = start + std::chrono::seconds(i);
    ASSERT_EQ(again.put(key.public_key(), record_of(key, micros(when), 900), when).status, 204u);
    again.finish_compaction();
    largest = std::max(largest, size_on_disk(folder / "records"));
  }
  EXPECT_LE(largest, (1u << 20) + 2'000u);
}

// Records keep coming while the file is written anew, and go into the new file too, and so do
// the keys dropped meanwhile: with compactions not waited for, the file reads back as the store
// holds, record for record.
TEST(BeaconStore, WhatIsStoredWhileTheFileIsWrittenAnewIsInTheNewFile) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  BeaconStore store(folder, {.max_keys = 1000, .keep = 1h}, kNow);
  // Key 0 is stored once, and dropped once nobody has refreshed it for the hour; keys 1 to 99 are
  // refreshed in turn, one every 2 s.
  ASSERT_EQ(store.put(key_number(0).public_key(), record_of(key_number(0), micros(kNow)), kNow).status, 204u);
  std::map<unsigned, Bytes> kept;
  std::uint64_t appended = 0;
  std::size_t dropped = 0;
  for (unsigned i = 0; i < 4000; ++i) {
    const auto n = 1 + i % 99;
    const auto when = kNow + std::chrono::seconds(2 * (i + 1));
    kept[n] = record_of(key_number(n), micros(when), 900);
    appended += kept[n].size();
    ASSERT_EQ(store.put(key_number(n).public_key(), kept[n], when).status, 204u);
    if (i % 500 == 499) dropped += store.drop_unrefreshed(when);
  }
  store.finish_compaction();
  EXPECT_EQ(dropped, 1u);
  EXPECT_LT(size_on_disk(folder / "records"), appended / 2);
  const auto on_disk = RecordFile::read(folder);
  EXPECT_EQ(on_disk.size(), kept.size());
  for (const auto& [n, payload] : kept) {
    const auto it = on_disk.find(key_number(n).public_key().bytes());
    ASSERT_NE(it, on_disk.end()) << n;
    EXPECT_EQ(it->second.payload, payload) << n;
  }
}

// A start writes the file once, with just the records it keeps: nothing of those it left out
// (unrefreshed, or past a smaller bound) stays behind in it.
TEST(BeaconStore, AStartLeavesTheFileWithJustTheRecordsKept) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  const auto kept = record_of(key_number(9), micros(kNow + 2h), 50);
  {
    BeaconStore store(folder, {.max_keys = 10, .keep = 1h}, kNow);
    for (unsigned n = 1; n <= 3; ++n) {
      ASSERT_EQ(store.put(key_number(n).public_key(), record_of(key_number(n), micros(kNow)), kNow).status, 204u);
    }
    const auto when = kNow + 90min;
    ASSERT_EQ(store.put(key_number(8).public_key(), record_of(key_number(8), micros(when)), when).status, 204u);
    ASSERT_EQ(store.put(key_number(9).public_key(), kept, kNow + 2h).status, 204u);
  }
  BeaconStore again(folder, {.max_keys = 1, .keep = 1h}, kNow + 2h);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(size_on_disk(folder / "records"), 9 + 50 + kept.size());
  EXPECT_EQ(RecordFile::read(folder).at(key_number(9).public_key().bytes()).payload, kept);
}

TEST(BeaconStore, TheRecordsOfAnOlderRelayAreTakenInOnce) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  std::filesystem::create_directories(folder);
  const auto key = key_number(7);
  const auto payload = record_of(key, micros(kNow));
  {
    std::ofstream out(folder / key.public_key().to_z32(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  }
  std::ofstream(folder / "notes.txt") << "not ours";
  // Its file's time is when it was stored: now, for the test's clock runs near it.
  const auto now = runtime::WallTime(std::chrono::duration_cast<runtime::Duration>(
      std::chrono::system_clock::now().time_since_epoch()));
  {
    BeaconStore store(folder, {}, now);
    EXPECT_EQ(store.get(key.public_key()), payload);
  }
  EXPECT_FALSE(std::filesystem::exists(folder / key.public_key().to_z32()));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
  BeaconStore again(folder, {}, now);
  EXPECT_EQ(again.get(key.public_key()), payload);
}

// While a store keeps a folder, another is refused there, in a sentence that names the folder,
// and changes nothing in it: the first goes on appending to the file that a restart reads.
TEST(BeaconStore, ASecondStoreOnTheSameFolderIsRefusedAndWritesNothing) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  auto first = std::make_unique<BeaconStore>(folder, BeaconStore::Limits{}, kNow);
  for (unsigned n = 1; n <= 2; ++n) {
    ASSERT_EQ(first->put(key_number(n).public_key(), record_of(key_number(n), micros(kNow)), kNow).status,
              204u);
  }
  struct stat before {};
  ASSERT_EQ(::stat((folder / "records").c_str(), &before), 0);
  const auto size_before = size_on_disk(folder / "records");
  try {
    BeaconStore second(folder, {}, kNow);
    ADD_FAILURE() << "a second store on the folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              folder.string() +
                  " is in use by another discovery relay: its records are kept by one relay at a time");
  }
  struct stat after {};
  ASSERT_EQ(::stat((folder / "records").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(size_on_disk(folder / "records"), size_before);
  ASSERT_EQ(first->put(key_number(3).public_key(), record_of(key_number(3), micros(kNow)), kNow).status,
            204u);
  first.reset();
  // Once the first has ended, a store opens there again, with every record.
  BeaconStore again(folder, {}, kNow);
  EXPECT_EQ(again.size(), 3u);
}

// A compaction that fails (here the name of its new file is taken by a folder) is said once, with
// why; the records stay in the file as it is, and writing it anew is tried again only once it
// has grown by a further MiB, or ten minutes after; the first that succeeds is said too.
TEST(BeaconStore, AFailedCompactionIsSaidOnceAndTriedAgainOnlyAfterMoreGrowthOrTime) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  const auto file = folder / "records";
  const auto obstacle = folder / "records.new";
  BeaconStore store(folder, {}, kNow);
  diagnostics::LogCapture log;
  // The log lines that start with `text`.
  const auto lines = [&](const std::string& text) {
    const auto messages = log.messages();
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.rfind(text, 0) == 0; });
  };
  const auto failures = [&] { return lines("cannot write " + file.string() + " anew: Is a directory. "); };
  const auto recoveries = [&] { return lines(file.string() + " written anew again ("); };
  // Updates of one record of about 1 KiB, every tenth of a second; each compaction one starts is
  // waited for.
  const auto key = key_number(1);
  auto when = kNow;
  const auto update = [&] {
    when += std::chrono::milliseconds(100);
    const auto put = store.put(key.public_key(), record_of(key, micros(when), 900), when);
    store.finish_compaction();
    return put.status;
  };

  std::filesystem::create_directories(obstacle);
  // It fails once the file is past 1 MiB: said once.
  for (int i = 0; i < 3000 && failures() == 0; ++i) ASSERT_EQ(update(), 204u);
  ASSERT_EQ(failures(), 1) << ::testing::PrintToString(log.messages());
  const auto failed_at = size_on_disk(file);
  EXPECT_GT(failed_at, 1u << 20);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(update(), 204u);
  // Not tried again at each record: with the way clear, the file still grows, by a MiB more.
  std::filesystem::remove(obstacle);
  std::uint64_t largest = 0;
  for (int i = 0; i < 3000 && size_on_disk(file) >= largest; ++i) {
    largest = size_on_disk(file);
    ASSERT_EQ(update(), 204u);
  }
  EXPECT_GE(largest + 2000, failed_at + RecordFile::kRetryGrowth);
  EXPECT_LT(size_on_disk(file), 10'000u);
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(recoveries(), 1) << ::testing::PrintToString(log.messages());

  // Failing again, it is tried again ten minutes after the failed one began, however little it grew.
  std::filesystem::create_directories(obstacle);
  for (int i = 0; i < 3000 && failures() == 1; ++i) ASSERT_EQ(update(), 204u);
  ASSERT_EQ(failures(), 2);
  std::filesystem::remove(obstacle);
  const auto failed_again = size_on_disk(file);
  when += RecordFile::kRetryAfter - std::chrono::seconds(1);
  ASSERT_EQ(update(), 204u);
  EXPECT_GT(size_on_disk(file), failed_again);
  when += std::chrono::seconds(1);
  ASSERT_EQ(update(), 204u);
  EXPECT_LT(size_on_disk(file), 10'000u);
  EXPECT_EQ(recoveries(), 2);
  // Nothing was lost meanwhile.
  EXPECT_EQ(RecordFile::read(folder).at(key.public_key().bytes()).payload, record_of(key, micros(when), 900));
}

// The bytes of the file at `path`.
Bytes contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The log lines that start with `text`.
std::vector<std::string> lines_starting(const diagnostics::LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    if (m.rfind(text, 0) == 0) out.push_back(m);
  return out;
}

// A store of 20 records of about 1 KiB in `folder`, whose file then has a byte of its first
// record changed, as a failing disk or another program would: the records it holds, by key number.
std::map<unsigned, Bytes> damaged_after_twenty(BeaconStore& store, const std::filesystem::path& folder) {
  std::map<unsigned, Bytes> kept;
  for (unsigned n = 0; n < 20; ++n) {
    kept[n] = record_of(key_number(n), micros(kNow), 900);
    EXPECT_EQ(store.put(key_number(n).public_key(), kept[n], kNow).status, 204u);
  }
  std::fstream damage(folder / "records", std::ios::binary | std::ios::in | std::ios::out);
  damage.seekp(9 + 200);
  damage.put('!');
  return kept;
}

// A file damaged while the relay runs is found by the next compaction and handled as a start
// handles one: kept aside as it is, with a warning, and written anew from the records the store
// holds (the damaged one among them, as it was stored). It is not read whole again at every
// record, and it stays as small as the records need.
TEST(BeaconStore, AFileDamagedWhileTheRelayRunsIsKeptAsideAndWrittenAnewFromTheRecordsHeld) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  const auto file = folder / "records";
  const auto aside = folder / "records.damaged-1";
  auto store = std::make_unique<BeaconStore>(folder, BeaconStore::Limits{}, kNow);
  diagnostics::LogCapture log;
  auto kept = damaged_after_twenty(*store, folder);
  const auto damaged = contents(file);
  // Updates of one record, each compaction waited for: about 3 MiB of them.
  const auto key = key_number(30);
  std::uint64_t largest = 0;
  for (int i = 1; i <= 3000; ++i) {
    const auto when = kNow + std::chrono::seconds(i);
    kept[30] = record_of(key, micros(when), 900);
    ASSERT_EQ(store->put(key.public_key(), kept[30], when).status, 204u);
    store->finish_compaction();
    largest = std::max(largest, size_on_disk(file));
  }
  const auto said = lines_starting(log, file.string() + " no longer reads as it was written (");
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_NE(said[0].find(" bytes of it are no entries): the file as it was is kept as " + aside.string() +
                         ", and it is written anew from the 21 records this relay holds"),
            std::string::npos)
      << said[0];
  EXPECT_EQ(lines_starting(log, "cannot write").size(), 0u) << ::testing::PrintToString(log.messages());
  // Kept aside as it was (and as it went on until it was replaced).
  const auto kept_aside = contents(aside);
  ASSERT_GE(kept_aside.size(), damaged.size());
  EXPECT_TRUE(std::equal(damaged.begin(), damaged.end(), kept_aside.begin()));
  EXPECT_LE(largest, (1u << 20) + 4'000u);
  store.reset();

  // The file holds every record held, and a start reads it whole.
  const auto on_disk = RecordFile::read(folder);
  ASSERT_EQ(on_disk.size(), kept.size());
  for (const auto& [n, payload] : kept)
    EXPECT_EQ(on_disk.at(key_number(n).public_key().bytes()).payload, payload) << n;
  diagnostics::LogCapture again_log;
  BeaconStore again(folder, {}, kNow + std::chrono::seconds(3000));
  EXPECT_EQ(again.size(), kept.size());
  EXPECT_EQ(lines_starting(again_log, file.string()).size(), 0u)
      << ::testing::PrintToString(again_log.messages());
}

// When the damaged file cannot be kept aside (here every name for it is taken), that is said
// once, with what to do; the file is appended to as ever and nothing is lost. Once a name is
// free, the next try (a MiB later) keeps it aside and writes it anew.
TEST(BeaconStore, ADamagedFileThatCannotBeKeptAsideIsAppendedToUntilItCanBe) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  const auto file = folder / "records";
  std::filesystem::create_directories(folder);
  for (int n = 1; n <= 1000; ++n) std::ofstream(folder / ("records.damaged-" + std::to_string(n))) << "older";
  BeaconStore store(folder, {}, kNow);
  diagnostics::LogCapture log;
  auto kept = damaged_after_twenty(store, folder);
  const auto key = key_number(30);
  auto when = kNow;
  const auto update = [&] {
    when += std::chrono::milliseconds(100);
    kept[30] = record_of(key, micros(when), 900);
    const auto put = store.put(key.public_key(), kept[30], when);
    store.finish_compaction();
    return put.status;
  };
  const auto damage_lines = [&] {
    return lines_starting(log, file.string() + " no longer reads as it was written (");
  };
  for (int i = 0; i < 3000 && damage_lines().empty(); ++i) ASSERT_EQ(update(), 204u);
  ASSERT_EQ(damage_lines().size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_NE(
      damage_lines()[0].find(
          " bytes of it are no entries). It could not be kept aside (records.damaged-1 to "
          "records.damaged-1000 are all taken), so it is appended to as ever and not written anew: move "
          "those no longer needed out of " +
          folder.string() + "; that is tried again once it has grown by 1 MiB more or after 10 min"),
      std::string::npos)
      << damage_lines()[0];
  const auto failed_at = size_on_disk(file);

  std::filesystem::remove(folder / "records.damaged-500");
  std::uint64_t largest = 0;
  for (int i = 0; i < 3000 && size_on_disk(file) >= largest; ++i) {
    largest = size_on_disk(file);
    ASSERT_EQ(update(), 204u);
  }
  EXPECT_GE(largest + 2000, failed_at + RecordFile::kRetryGrowth);
  EXPECT_LT(size_on_disk(file), 100'000u);
  ASSERT_EQ(damage_lines().size(), 2u) << ::testing::PrintToString(log.messages());
  EXPECT_NE(damage_lines()[1].find("kept as " + (folder / "records.damaged-500").string()), std::string::npos)
      << damage_lines()[1];
  EXPECT_EQ(lines_starting(log, file.string() + " written anew again (").size(), 1u);
  const auto on_disk = RecordFile::read(folder);
  ASSERT_EQ(on_disk.size(), kept.size());
  for (const auto& [n, payload] : kept)
    EXPECT_EQ(on_disk.at(key_number(n).public_key().bytes()).payload, payload) << n;
}

// An exception on the compactions' thread (here out of memory while the new file is synced)
// fails that compaction as any failure does: it is said, nothing is left behind (neither the
// new file nor a descriptor of it), the store goes on, and a later compaction writes the file.
TEST(BeaconStore, AnExceptionWhileTheFileIsWrittenAnewFailsThatCompactionAndTheStoreGoesOn) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  std::filesystem::create_directories(folder);
  const auto file = folder / "records";
  const auto temporary = std::filesystem::canonical(folder) / "records.new";
  test_calls::FileCalls calls;
  BeaconStore store(folder, {}, kNow);
  diagnostics::LogCapture log;
  calls.throw_at_fsync_of(temporary.string());
  const auto key = key_number(1);
  auto when = kNow;
  const auto update = [&] {
    when += std::chrono::seconds(1);
    const auto put = store.put(key.public_key(), record_of(key, micros(when), 900), when);
    store.finish_compaction();
    return put.status;
  };
  const auto failure =
      "cannot write " + file.string() +
      " anew: out of memory. It is appended to as ever, and written anew once it has grown by 1 "
      "MiB more or after 10 min";
  for (int i = 0; i < 3000 && lines_starting(log, failure).empty(); ++i) ASSERT_EQ(update(), 204u);
  ASSERT_EQ(lines_starting(log, failure).size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_FALSE(std::filesystem::exists(temporary));
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(fd.path(), ec).string().find("records.new"), std::string::npos);
  }
  ASSERT_EQ(update(), 204u);
  EXPECT_EQ(store.get(key.public_key()), record_of(key, micros(when), 900));

  calls.throw_at_fsync_of("");
  for (int i = 0; i < 3000 && lines_starting(log, file.string() + " written anew again (").empty(); ++i)
    ASSERT_EQ(update(), 204u);
  EXPECT_EQ(lines_starting(log, file.string() + " written anew again (").size(), 1u);
  EXPECT_LT(size_on_disk(file), 10'000u);
  EXPECT_EQ(RecordFile::read(folder).at(key.public_key().bytes()).payload, record_of(key, micros(when), 900));
}

// A drop that cannot be noted in the file (here the file may grow no further) is said, and the
// records go all the same.
TEST(BeaconStore, ADropThatCannotBeNotedInTheFileIsSaid) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  BeaconStore store(folder, {.max_keys = 10, .keep = 1h}, kNow);
  for (unsigned n = 1; n <= 3; ++n) {
    ASSERT_EQ(store.put(key_number(n).public_key(), record_of(key_number(n), micros(kNow)), kNow).status,
              204u);
  }
  diagnostics::LogCapture log;
  const auto no_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit full = old;
  full.rlim_cur = size_on_disk(folder / "records");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  const auto dropped = store.drop_unrefreshed(kNow + 2h);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, no_signal);
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "cannot note in " + (folder / "records").string() +
                                " that 3 of the 3 records nobody refreshed were dropped: File too large"});
}

// Reads a pipe once asked to, or once the test has gone a minute without a step: a store that
// waited for its file to be written anew, here into the pipe, then fails the test instead of
// hanging it.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~PipeReader() {
    stop_ = true;
    thread_.join();
  }
  void start() { reading_ = true; }
  // The test took a step (a record stored): the minute counts from now.
  void stepped() { ++steps_; }
  // Whether it began reading before it was asked to.
  [[nodiscard]] bool read_unasked() const { return unasked_; }
  // Whether the writer has closed its end since it began reading.
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  void run() {
    auto steps = steps_.load();
    auto unasked_after = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int i = 0; i < 1'000'000 && !stop_; ++i) {
      if (!reading_ && steps != steps_) {
        steps = steps_;
        unasked_after = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      }
      if (!reading_ && std::chrono::steady_clock::now() > unasked_after) {
        unasked_ = true;
        reading_ = true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (!reading_ || ::poll(&p, 1, 10) <= 0) {
        if (!reading_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      char buffer[1 << 16];
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n == 0) ended_ = true;
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{false};
  std::atomic<bool> unasked_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> steps_{0};
  std::thread thread_;
};

// The file is written anew on a thread of the store's own: while its writing waits (here on a
// pipe nobody reads), records are stored and looked up, and none of them is lost.
TEST(BeaconStore, RecordsAreStoredAndLookedUpWhileTheFileIsWrittenAnew) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  BeaconStore store(folder, {}, kNow);
  ASSERT_EQ(::mkfifo((folder / "records.new").c_str(), 0600), 0);
  const int pipe = ::open((folder / "records.new").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  const auto has_bytes = [pipe] {
    pollfd p{pipe, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  };
  std::vector<Bytes> kept;
  {
    PipeReader reader(pipe);
    // 200 records of about 1 KiB, more than the pipe holds; then updates of one of them until
    // the file is written anew.
    for (unsigned n = 0; n < 200; ++n) {
      kept.push_back(record_of(key_number(n), micros(kNow), 900));
      ASSERT_EQ(store.put(key_number(n).public_key(), kept.back(), kNow).status, 204u);
      reader.stepped();
    }
    auto when = kNow;
    for (int i = 0; i < 3000 && !has_bytes() && !reader.read_unasked(); ++i) {
      when += std::chrono::seconds(1);
      kept[0] = record_of(key_number(0), micros(when), 900);
      ASSERT_EQ(store.put(key_number(0).public_key(), kept[0], when).status, 204u);
      reader.stepped();
    }
    ASSERT_FALSE(reader.read_unasked()) << "a record waited for the file to be written anew";
    ASSERT_TRUE(has_bytes());
    // Meanwhile, new keys and updates are stored and looked up.
    for (unsigned n = 200; n < 210; ++n) {
      kept.push_back(record_of(key_number(n), micros(when), 100));
      ASSERT_EQ(store.put(key_number(n).public_key(), kept.back(), when).status, 204u);
      EXPECT_EQ(store.get(key_number(n).public_key()), kept.back());
    }
    kept[1] = record_of(key_number(1), micros(when), 50);
    ASSERT_EQ(store.put(key_number(1).public_key(), kept[1], when).status, 204u);
    EXPECT_EQ(store.get(key_number(0).public_key()), kept[0]);
    EXPECT_FALSE(reader.read_unasked());
    // The pipe read to its end: the compaction then fails (a pipe cannot be synced), and its
    // thread closes the pipe.
    reader.start();
    store.finish_compaction();
    for (int i = 0; i < 6000 && !reader.ended(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reader.ended());
  }
  ::close(pipe);
  const auto on_disk = RecordFile::read(folder);
  ASSERT_EQ(on_disk.size(), kept.size());
  for (unsigned n = 0; n < kept.size(); ++n)
    EXPECT_EQ(on_disk.at(key_number(n).public_key().bytes()).payload, kept[n]) << n;
}

// Each rename of a new file over the old lasts a crash of the computer only once the folder is
// synced: after the one at start, and after each compaction's.
TEST(BeaconStore, TheFolderIsSyncedAfterEachRename) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  std::filesystem::create_directories(folder);
  const auto seen_folder = std::filesystem::canonical(folder).string();
  test_calls::FileCalls calls;
  BeaconStore store(folder, {}, kNow);
  const auto key = key_number(1);
  auto when = kNow;
  for (int i = 0; i < 3000 && calls.count("rename " + (folder / "records").string()) < 3; ++i) {
    when += std::chrono::seconds(1);
    ASSERT_EQ(store.put(key.public_key(), record_of(key, micros(when), 900), when).status, 204u);
    store.finish_compaction();
  }
  const auto seen = calls.calls();
  std::vector<std::size_t> renames;
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i] == "rename " + (folder / "records").string()) renames.push_back(i);
  ASSERT_EQ(renames.size(), 3u) << ::testing::PrintToString(seen);
  renames.push_back(seen.size());
  for (std::size_t r = 0; r + 1 < renames.size(); ++r) {
    const auto from = seen.begin() + static_cast<std::ptrdiff_t>(renames[r]);
    const auto to = seen.begin() + static_cast<std::ptrdiff_t>(renames[r + 1]);
    EXPECT_NE(std::find(from, to, "fsync " + seen_folder), to) << r << ": " << ::testing::PrintToString(seen);
  }
}

TEST(BeaconStore, AFolderThatCannotBeUsedIsNamed) {
  test_ca::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  try {
    BeaconStore store(dir.path() / "file" / "records", {}, kNow);
    FAIL() << "a store in a file's place";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((dir.path() / "file").string()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace servers
