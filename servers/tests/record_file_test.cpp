// The discovery relay's record file in its layout, byte for byte: what a relay writes, and what it
// reads back from a file of appended entries (the last entry of a key counting, a dropped key
// gone, an entry cut short at the end left out).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "beacon_test_records.hpp"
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

// The file's head, then one entry as the layout has it.
Bytes head() {
  return {'K', 'R', 'B', 'E', 'A', 'C', 'O', 'N', 1};
}
void add_entry(Bytes& file, const RecordFile::Key& key, std::int64_t stored_at, const Bytes& payload) {
  put_be(file, payload.size(), 2);
  file.insert(file.end(), key.begin(), key.end());
  put_be(file, static_cast<std::uint64_t>(stored_at), 8);
  file.insert(file.end(), payload.begin(), payload.end());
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
  // time before 1970: the time is signed), and an entry cut short at the end.
  auto file = head();
  add_entry(file, a, 10, Bytes(80, 0x11));
  add_entry(file, b, 20, Bytes(90, 0x22));
  add_entry(file, a, 0, {});
  add_entry(file, b, -30, Bytes(100, 0x33));
  Bytes cut;
  add_entry(cut, a, 40, Bytes(110, 0x44));
  cut.resize(cut.size() - 1);
  file.insert(file.end(), cut.begin(), cut.end());
  write_file(folder / "records", file);
  const auto read = RecordFile::read(folder);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.at(b).stored_at, RecordFile::Seconds(-30));
  EXPECT_EQ(read.at(b).payload, Bytes(100, 0x33));

  // A file of another kind holds nothing of ours.
  auto other = file;
  other[8] = 2;
  write_file(folder / "records", other);
  EXPECT_TRUE(RecordFile::read(folder).empty());
}

}  // namespace
}  // namespace servers
