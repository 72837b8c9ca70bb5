#pragma once
// The discovery relay's record file as bytes (servers/record_file.hpp writes and reads it): its
// head, its entries, and what a whole file reads as. No I/O.
//
// Layout: "KRBEACON" and the format's version byte, then entries, each: the payload's length
// (2 bytes, big-endian; 0 for a dropped key), the key (32 bytes), when it was stored (seconds
// since 1970, 8 bytes, big-endian, signed), the payload of 72 to 1072 bytes, and its checksum:
// the first 8 bytes of the BLAKE3 hash of the entry's bytes before it. Version 2 is written;
// version 1, the same without the checksums, is read as well.
//
// Reading keeps the last entry of each key. An entry cut short at the very end (a crash during an
// append) is left out. Bytes that are no entry elsewhere (a damaged disk block, a length that
// is not the one written) are left out too and said in the reading: in version 2 the next entry
// whose checksum holds is found and read on from there; in version 1, which has none, nothing
// after them is read.
//
// Threads: any; the functions keep no state.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "encoding/binary.hpp"

namespace servers::record_layout {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using Seconds = std::chrono::seconds;  // since 1970

struct Record {
  Seconds stored_at{0};
  Bytes payload;
};

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kHeadBytes = 9;
// A record's size: no entry holds another (but a dropped key's, which holds none).
inline constexpr std::size_t kMinPayload = 72;
inline constexpr std::size_t kMaxPayload = 1072;
// An entry without its payload: length, key, time and checksum.
inline constexpr std::size_t kEntryOverhead = 2 + 32 + 8 + 8;

// The head of a file written now.
[[nodiscard]] std::span<const std::uint8_t> head() noexcept;

// Appends the entry of `key` (dropped, when `payload` is empty) with its checksum left at zero:
// seal() fills it in. `payload` holds no record's size otherwise: the caller checks.
void put_entry(encoding::Writer& out, const Key& key, Seconds stored_at,
               std::span<const std::uint8_t> payload);
// Fills in the checksums of `entries`, entries put one after another (no head).
void seal(std::span<std::uint8_t> entries) noexcept;

// What a file read as.
struct Reading {
  std::map<Key, Record> records;  // the last entry of each key, dropped keys left out
  std::uint8_t version = kVersion;
  std::uint64_t entries = 0;  // read, dropped keys' included
  // Bytes that were no entry and were left out: how many in all, in how many places, and where
  // the first place begins (from the start of the file).
  std::uint64_t skipped_bytes = 0;
  std::uint64_t skipped_places = 0;
  std::uint64_t first_skipped = 0;
  std::uint64_t cut_bytes = 0;  // of a last entry cut short, left out

  // Every byte read as an entry, but a last one cut short.
  [[nodiscard]] bool whole() const noexcept { return skipped_places == 0; }
};

// The file `bytes` read as above (an empty file: no entry). Fails, with a sentence saying what
// the file is instead, when it does not start with the head of a version read here.
[[nodiscard]] diagnostics::Result<Reading, std::string> read(std::span<const std::uint8_t> bytes);

// The entries of `file` (a whole file) that hold what it reads as: the last entry of each key,
// none of a dropped key, in the order of the keys. After head(), they make a file that reads the
// same. Fails, saying why in a few words, unless `file` is of the version written and reads
// whole, with no entry cut short.
[[nodiscard]] diagnostics::Result<std::vector<std::span<const std::uint8_t>>, std::string> live_entries(
    std::span<const std::uint8_t> file);

}  // namespace servers::record_layout
