/*
 * Keeps keyed records as a log: a head, then entries in which a later one for a key overrides an
 * earlier one and an empty payload removes the key. To write, put_entry() lays out an entry with a
 * zeroed checksum and seal() fills the checksum in, so sealing comes last. To read, scan() checks
 * the head and walks the entries through probe(). On top of it, read() builds the records and
 * counts damage as it goes, while live_entries() refuses a file with damage or in another format.
 */
#include "servers/record_layout.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"

namespace servers::record_layout {

namespace {

// The format number ends the head, so scan() can compare the letters alone and then name a format
// it does not know.
constexpr std::uint8_t kHead[kHeadBytes] = {'K', 'R', 'B', 'E', 'A', 'C', 'O', 'N', kVersion};
constexpr std::size_t kMagicBytes = kHeadBytes - 1;
// Length, key and time: what comes before the payload.
constexpr std::size_t kFixedBytes = 2 + 32 + 8;
constexpr std::size_t kChecksumBytes = kEntryOverhead - kFixedBytes;

// Both seal() and probe() must pass the same range: length, key, time and payload, without the
// checksum itself.
std::array<std::uint8_t, kChecksumBytes> checksum(std::span<const std::uint8_t> entry) noexcept {
  const auto hash = crypto::blake3(entry);
  std::array<std::uint8_t, kChecksumBytes> out{};
  std::copy_n(hash.begin(), out.size(), out.begin());
  return out;
}

// High byte first: 0x01 0x2C gives 1 << 8 | 44 = 300. Both bytes must lie within `bytes`.
std::size_t length_at(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1];
}

// What begins at a place in a file.
enum class Found {
  Entry,  // a whole entry, its checksum holding
  Cut,    // the start of one that the file ends within
  None,   // no entry: a length no entry has, or a checksum that does not hold
};

struct Probe {
  Found found = Found::None;
  std::size_t size = 0;  // of the entry, when one was found
};

// `at` must not lie past the end, or the subtraction wraps round. Cut is provisional: a damaged
// length that is still in range but too large gives it too.
Probe probe(std::span<const std::uint8_t> bytes, std::size_t at, std::uint8_t version) noexcept {
  const auto rest = bytes.size() - at;
  if (rest < 2) return {Found::Cut, 0};
  const auto length = length_at(bytes, at);
  // Zero passes apart from the range because it marks a removal.
  if (length != 0 && (length < kMinPayload || length > kMaxPayload)) return {};
  const auto checked = kFixedBytes + length;
  // Format 1 entries end with their payload: a removal takes 2 + 32 + 8 = 42 bytes there, and
  // kChecksumBytes more from format 2 on.
  const auto size = checked + (version >= 2 ? kChecksumBytes : 0);
  if (rest < size) return {Found::Cut, 0};
  if (version >= 2) {
    const auto sum = checksum(bytes.subspan(at, checked));
    if (!std::equal(sum.begin(), sum.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + checked)))
      return {};
  }
  return {Found::Entry, size};
}

Key key_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  Key key{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2), key.size(), key.begin());
  return key;
}

// Takes in the entry at `at`, one that probe() found whole.
void take(std::span<const std::uint8_t> bytes, std::size_t at, Reading& out) {
  // Starts at the time, past length and key. The reads below are dereferenced unchecked, which
  // relies on probe() having found that the entry fits.
  encoding::Reader in(bytes.subspan(at + 2 + std::tuple_size_v<Key>));
  const auto length = length_at(bytes, at);
  const auto stored_at = *in.read_u64();
  const auto payload = *in.read_bytes(length);
  if (payload.empty()) {
    out.records.erase(key_at(bytes, at));
  } else {
    out.records[key_at(bytes, at)] =
        Record{Seconds(static_cast<std::int64_t>(stored_at)), {payload.begin(), payload.end()}};
  }
}

void skip(Reading& out, std::size_t from, std::size_t to) {
  // Tested before the count goes up, so that only the first skipped place is remembered.
  if (out.skipped_places == 0) out.first_skipped = from;
  ++out.skipped_places;
  out.skipped_bytes += to - from;
}

}  // namespace

std::span<const std::uint8_t> head() noexcept {
  return kHead;
}

// The payload's size must fit in 16 bits: 65536 would be written as length 0, which reads as a
// removal.
void put_entry(encoding::Writer& out, const Key& key, Seconds stored_at,
               std::span<const std::uint8_t> payload) {
  out.write_u16(static_cast<std::uint16_t>(payload.size()));
  out.write_bytes(key);
  out.write_u64(static_cast<std::uint64_t>(stored_at.count()));
  out.write_bytes(payload);
  // Holds the checksum's place until seal() overwrites it.
  out.write_u64(0);
}

// `entries` must begin at an entry, not at the file's head, since the walk finds each entry from
// the length of the one before.
void seal(std::span<std::uint8_t> entries) noexcept {
  for (std::size_t at = 0; at + kEntryOverhead <= entries.size();) {
    const auto checked = kFixedBytes + length_at(entries, at);
    if (at + checked + kChecksumBytes > entries.size()) break;
    const auto sum = checksum(entries.subspan(at, checked));
    std::copy(sum.begin(), sum.end(), entries.begin() + static_cast<std::ptrdiff_t>(at + checked));
    at += checked + kChecksumBytes;
  }
}

namespace {

// Reads `bytes` (a whole file) as read() says, calling `entry(at)` for each whole entry, in order.
template <class OnEntry>
diagnostics::Result<Reading, std::string> scan(std::span<const std::uint8_t> bytes, OnEntry&& entry) {
  Reading out;
  if (bytes.empty()) return out;
  if (bytes.size() < kMagicBytes || !std::equal(kHead, kHead + kMagicBytes, bytes.begin())) {
    return diagnostics::failure(
        std::string("it does not start as a record file does (\"KRBEACON\" and its format)"));
  }
  if (bytes.size() < kHeadBytes) return diagnostics::failure(std::string("it ends within its head"));
  out.version = bytes[kMagicBytes];
  if (out.version < 1 || out.version > kVersion) {
    return diagnostics::failure("it is in format " + std::to_string(out.version) +
                                ", and this relay reads formats 1 to " + std::to_string(kVersion));
  }
  for (std::size_t at = kHeadBytes; at < bytes.size();) {
    const auto here = probe(bytes, at, out.version);
    if (here.found == Found::Entry) {
      ++out.entries;
      entry(at, out);
      at += here.size;
      continue;
    }
    // Without checksums, nothing after a place that is no entry can be told from noise.
    auto next = bytes.size();
    if (out.version >= 2) {
      next = at + 1;
      while (next < bytes.size() && probe(bytes, next, out.version).found != Found::Entry) ++next;
    }
    // An unfinished entry counts as cut only if no whole one follows. A Cut at 100 with a whole
    // entry at 180 is damage instead: one skipped place of 80 bytes.
    if (here.found == Found::Cut && next == bytes.size()) {
      out.cut_bytes = bytes.size() - at;
    } else {
      skip(out, at, next);
    }
    at = next;
  }
  return out;
}

}  // namespace

diagnostics::Result<Reading, std::string> read(std::span<const std::uint8_t> bytes) {
  return scan(bytes, [bytes](std::size_t at, Reading& out) { take(bytes, at, out); });
}

// The spans point into `file`, which must outlive them, and cover whole entries with their
// checksums. They come in the order of the keys, not of the file.
diagnostics::Result<std::vector<std::span<const std::uint8_t>>, std::string> live_entries(
    std::span<const std::uint8_t> file) {
  // Where the last entry of each key begins, and its size.
  std::map<Key, std::span<const std::uint8_t>> last;
  const auto reading = scan(file, [file, &last](std::size_t at, Reading&) {
    const auto length = length_at(file, at);
    if (length == 0) {
      last.erase(key_at(file, at));
    } else {
      last[key_at(file, at)] = file.subspan(at, kEntryOverhead + length);
    }
  });
  if (!reading) return diagnostics::failure(reading.error());
  if (reading->version != kVersion) {
    return diagnostics::failure("it is in format " + std::to_string(reading->version) + ", not " +
                                std::to_string(kVersion));
  }
  if (!reading->whole() || reading->cut_bytes > 0) {
    return diagnostics::failure(std::to_string(reading->skipped_bytes + reading->cut_bytes) +
                                " bytes of it are no entries");
  }
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(last.size());
  for (const auto& [key, entry] : last) out.push_back(entry);
  return out;
}

}  // namespace servers::record_layout
