// The discovery relay's record file in its layout, byte for byte: what a relay writes, and what it
// reads back from a file of appended entries (the last entry of a key counting, a dropped key
// gone, an entry cut short at the end left out), in the format written and the one before; and
// files that do not read whole (kept aside, or the start stops when they cannot be), or are of
// another kind, which a start never writes over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "beacon_test_records.hpp"
#include "crypto/blake3.hpp"
#include "diagnostics/log.hpp"
#include "file_calls.hpp"
#include "servers/beacon_store.hpp"
#include "servers/record_file.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using test_records::Bytes;
using test_records::key_number;
using test_records::record_of;

const runtime::WallTime kNow{std::chrono::seconds(1'700'000'000)};

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The file's head, then one entry as the layout has it: from version 2 on, with the first 8
// bytes of its BLAKE3 hash after it.
Bytes head(std::uint8_t version = 2) {
  return {'K', 'R', 'B', 'E', 'A', 'C', 'O', 'N', version};
}
void add_entry(Bytes& file, const RecordFile::Key& key, std::int64_t stored_at, const Bytes& payload,
               std::uint8_t version = 2) {
  const auto start = file.size();
  put_be(file, payload.size(), 2);
  file.insert(file.end(), key.begin(), key.end());
  put_be(file, static_cast<std::uint64_t>(stored_at), 8);
  file.insert(file.end(), payload.begin(), payload.end());
  if (version >= 2) {
    const auto hash = crypto::blake3(std::span(file).subspan(start));
    file.insert(file.end(), hash.begin(), hash.begin() + 8);
  }
}

Bytes contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(RecordFile, WritesAndReadsItsLayoutByteForByte) {
  test_ca::TempDir dir;
  const auto folder = dir.path() / "records";
  const auto a = key_number(1).public_key().bytes();
  const auto b = key_number(2).public_key().bytes();
  const auto record = record_of(key_number(1), 1'700'000'000'000'000ULL);
  {
    BeaconStore store(folder, {}, kNow);
    ASSERT_EQ(store.put(key_number(1).public_key(), record, kNow).status, 204u);
  }
  auto expected = head();
  add_entry(expected, a, 1'700'000'000, record);
  EXPECT_EQ(contents(folder / "records"), expected);

  // Appended entries: a record, another key's, the first dropped, the other replaced (stored at a
  // time before 1970: the time is signed), and an entry cut short at the end; in the format
  // written and in the one before, which a relay of an older version left.
  Bytes file;
  for (const std::uint8_t version : {2, 1}) {
    SCOPED_TRACE(version);
    file = head(version);
    add_entry(file, a, 10, Bytes(80, 0x11), version);
    add_entry(file, b, 20, Bytes(90, 0x22), version);
    add_entry(file, a, 0, {}, version);
    add_entry(file, b, -30, Bytes(100, 0x33), version);
    Bytes cut;
    add_entry(cut, a, 40, Bytes(110, 0x44), version);
    cut.resize(cut.size() - 1);
    file.insert(file.end(), cut.begin(), cut.end());
    write_file(folder / "records", file);
    const auto read = RecordFile::read(folder);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.at(b).stored_at, RecordFile::Seconds(-30));
    EXPECT_EQ(read.at(b).payload, Bytes(100, 0x33));
  }

  // A file of another kind holds nothing of ours.
  auto other = file;
  other[8] = 3;
  write_file(folder / "records", other);
  EXPECT_TRUE(RecordFile::read(folder).empty());
}

// A file of 100 entries of `version`, entry n holding the record of key n, and where each
// entry begins.
struct Sample {
  Bytes bytes;
  std::vector<std::size_t> starts;
};
Sample sample(std::uint8_t version) {
  Sample out{head(version), {}};
  for (unsigned n = 0; n < 100; ++n) {
    out.starts.push_back(out.bytes.size());
    add_entry(out.bytes, key_number(n).public_key().bytes(), 1'700'000'000,
              Bytes(200, static_cast<std::uint8_t>(n)), version);
  }
  return out;
}

std::vector<std::string> lines_at(const diagnostics::LogCapture& log, diagnostics::Level level) {
  std::vector<std::string> out;
  for (const auto& e : log.entries())
    if (e.level == level) out.push_back(e.message);
  return out;
}

// A start takes back what reads of a file, and one that did not read whole stays as it was under
// a name of its own, with a warning that says so; only a last entry cut short goes without one.
TEST(RecordFile, AFileThatDoesNotReadWholeIsKeptAsItWasAndWhatReadsIsTakenBack) {
  const auto set_length = [](std::size_t length) {
    return [length](Bytes& file, std::size_t at) {
      file[at] = static_cast<std::uint8_t>(length >> 8);
      file[at + 1] = static_cast<std::uint8_t>(length);
    };
  };
  const struct {
    const char* what;
    std::uint8_t version;
    std::function<void(Bytes& file, std::size_t entry_50)> change;
    std::vector<unsigned> lost;  // the keys whose records are not taken back
    const char* warning;         // "" for none
  } cases[] = {
      {"version 1, whole", 1, [](Bytes&, std::size_t) {}, {}, ""},
      {"version 2, whole", 2, [](Bytes&, std::size_t) {}, {}, ""},
      {"version 1, its last entry cut short",
       1,
       [](Bytes& f, std::size_t) { f.resize(f.size() - 5); },
       {99},
       ""},
      {"version 2, its last entry cut short",
       2,
       [](Bytes& f, std::size_t) { f.resize(f.size() - 5); },
       {99},
       ""},
      {"version 1, the length of entry 50 damaged",
       1,
       set_length(0xffff),
       {},
       "12100 bytes in 1 place, the first at byte 12109, are no entries and were left out; 50 entries were "
       "read"},
      {"version 2, the length of entry 50 damaged",
       2,
       set_length(0xffff),
       {50},
       "250 bytes in 1 place, the first at byte 12509, are no entries and were left out; 99 entries were "
       "read"},
      {"version 2, the length of entry 50 one more",
       2,
       set_length(201),
       {50},
       "250 bytes in 1 place, the first at byte 12509"},
      {"version 2, a byte of entry 50's record changed",
       2,
       [](Bytes& f, std::size_t at) { f[at + 100] ^= 1; },
       {50},
       "250 bytes in 1 place, the first at byte 12509"},
      {"version 2, entries 50 to 59 zeroed",
       2,
       [](Bytes& f, std::size_t at) {
         std::fill(f.begin() + static_cast<std::ptrdiff_t>(at),
                   f.begin() + static_cast<std::ptrdiff_t>(at + 2500), 0);
       },
       {50, 51, 52, 53, 54, 55, 56, 57, 58, 59},
       "2500 bytes in 1 place, the first at byte 12509"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_ca::TempDir dir;
    const auto folder = dir.path() / "records";
    std::filesystem::create_directories(folder);
    auto s = sample(c.version);
    c.change(s.bytes, s.starts[50]);
    write_file(folder / "records", s.bytes);
    std::vector<unsigned> lost = c.lost;
    // Version 1 has no checksums: after a place that is no entry nothing can be read.
    if (c.version == 1 && *c.warning != 0) {
      for (unsigned n = 50; n < 100; ++n) lost.push_back(n);
    }

    diagnostics::LogCapture log;
    BeaconStore store(folder, {.max_keys = 1000, .keep = std::chrono::hours(1)}, kNow);
    EXPECT_EQ(store.size(), 100 - lost.size());
    std::vector<unsigned> missing;
    for (unsigned n = 0; n < 100; ++n) {
      if (store.get(key_number(n).public_key()) != Bytes(200, static_cast<std::uint8_t>(n)))
        missing.push_back(n);
    }
    EXPECT_EQ(missing, lost);
    const auto warnings = lines_at(log, diagnostics::Level::Warning);
    const auto aside = folder / "records.damaged-1";
    if (*c.warning == 0) {
      EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
      EXPECT_FALSE(std::filesystem::exists(aside));
    } else {
      EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.messages());
      const auto warning = warnings.empty() ? std::string() : warnings[0];
      EXPECT_NE(warning.find((folder / "records").string() + " did not read whole: "), std::string::npos)
          << warning;
      EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
      EXPECT_NE(warning.find("The file as it was is kept as " + aside.string()), std::string::npos)
          << warning;
      EXPECT_EQ(contents(aside), s.bytes);
    }
    // The file is in the format written now, with what was taken back.
    const auto now = contents(folder / "records");
    EXPECT_EQ(now.size() > 8 ? now[8] : 0, 2);
    EXPECT_EQ(RecordFile::read(folder).size(), 100 - lost.size());
  }
}

// A damaged file that cannot be kept aside (every name for it taken; a file system without hard
// links) stops the start, in a sentence that says the file is damaged, why it could not be kept
// aside and what to do; nothing is written, so nothing is lost.
TEST(RecordFile, ADamagedFileThatCannotBeKeptAsideStopsTheStartAndIsLeftAsItIs) {
  const struct {
    const char* what;
    int taken;       // names records.damaged-N taken, from 1
    int link_error;  // what link fails with; 0: it works
    const char* reason;
    const char* advice;
  } cases[] = {
      {"every name taken", 1000, 0, "records.damaged-1 to records.damaged-1000 are all taken",
       "move those no longer needed out of FOLDER"},
      {"a file system without hard links", 0, EPERM,
       "linking it as FOLDER/records.damaged-1 failed: Operation not permitted",
       "keep the store on a file system with hard links, or move FOLDER/records away to start without its "
       "records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_ca::TempDir dir;
    const auto folder = dir.path() / "records";
    std::filesystem::create_directories(folder);
    for (int n = 1; n <= c.taken; ++n)
      std::ofstream(folder / ("records.damaged-" + std::to_string(n))) << "older";
    auto s = sample(2);
    s.bytes[s.starts[50] + 100] ^= 1;
    write_file(folder / "records", s.bytes);
    const auto in_folder = [&folder](std::string text) {
      for (auto at = text.find("FOLDER"); at != std::string::npos; at = text.find("FOLDER"))
        text.replace(at, 6, folder.string());
      return text;
    };
    test_calls::FileCalls calls;
    calls.fail_links_with(c.link_error);
    try {
      BeaconStore store(folder, {}, kNow);
      ADD_FAILURE() << "started with " << store.size() << " records";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(
          std::string(e.what()),
          (folder / "records").string() +
              " is damaged: 250 bytes in 1 place, the first at byte 12509, are no entries and were left "
              "out; 99 entries were read. It could not be kept aside (" +
              in_folder(c.reason) + "), so it is left as it is and nothing was written: " +
              in_folder(c.advice) + ", then start the relay again");
    }
    EXPECT_EQ(contents(folder / "records"), s.bytes);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
        1 + c.taken);
  }
}

// A file that is no record file of a format this relay reads is refused, in a sentence that names
// it, and left as it is.
TEST(RecordFile, AFileOfAnotherKindIsRefusedAndLeftAsItIs) {
  auto later = sample(2).bytes;
  later[8] = 3;
  const struct {
    const char* what;
    Bytes bytes;
    const char* why;
  } cases[] = {
      {"a later format", later, "it is in format 3, and this relay reads formats 1 to 2"},
      {"no record file",
       {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0},
       "it does not start as a record file does (\"KRBEACON\" and its format)"},
      {"a head cut short", {'K', 'R', 'B', 'E', 'A', 'C', 'O', 'N'}, "it ends within its head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_ca::TempDir dir;
    const auto folder = dir.path() / "records";
    std::filesystem::create_directories(folder);
    write_file(folder / "records", c.bytes);
    try {
      BeaconStore store(folder, {}, kNow);
      ADD_FAILURE() << "started with " << store.size() << " records";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot take the records back from " + (folder / "records").string() +
                                           ": " + c.why +
                                           "; it is left as it is (move it away to start without them)");
    }
    EXPECT_EQ(contents(folder / "records"), c.bytes);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  }
  // An empty file has nothing to lose.
  test_ca::TempDir dir;
  write_file(dir.path() / "records", {});
  BeaconStore store(dir.path(), {}, kNow);
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace servers
